// Adds a task to a ledger through the core task service and lists the ledger's tasks.
//
//   core_add_task <ledger directory> [title]
//
// The directory is created when missing; the service keeps its projection and lock file in its
// ".vorantide" subdirectory.

#include "core/projection/task_row.h"
#include "core/services/vorantide_service.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: core_add_task <ledger directory> [title]\n";
    return 2;
  }
  std::string title = argc == 3 ? argv[2] : "Write the release notes";

  try {
    using vorantide::core::VorantideService;
    VorantideService service = VorantideService::initialize(argv[1], std::nullopt);

    vorantide::core::TaskID id =
        service.addTask({.title = title, .body = "Added by the core_add_task example", .source = "example"});
    std::cout << "added " << id.rawValue() << "\n";

    for (const vorantide::core::TaskRow& task : service.listTasks(std::nullopt, std::nullopt)) {
      std::cout << task.id << "  " << task.state << "  [" << task.project << "]  " << task.title << "\n";
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "core_add_task: " << error.what() << "\n";
    return 1;
  }
}
