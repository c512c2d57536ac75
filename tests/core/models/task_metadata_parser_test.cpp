/*
 * Checks how a creator and an assignee are read from free text by Chinese and English label
 * patterns tried in a fixed order. One table feeds each text to both parsers, because a single
 * line can answer both or disturb the other.
 */
#include "core/models/task_metadata_parser.h"

#include <gtest/gtest.h>

namespace vorantide::core {
namespace {

TEST(TaskMetadataParserTest, CreatorAndAssignee) {
  struct Case {
    std::string text;
    std::optional<std::string> creator, assignee;
  };
  using std::nullopt;
  // A comma or line break ends a value but a blank does not, so the first labelled case keeps the
  // second label inside the creator. "By" counts at the start of a line, not after "reported", and
  // a mention needs "created" behind it.
  for (const auto& c : {
           Case{"Fix the login page\nnothing to see", nullopt, nullopt},
           Case{"创建人：张三 处理人：李四", "张三 处理人：李四", "李四"},
           Case{"创建人：张三，处理人：李四", "张三", "李四"},
           Case{"title\ncreator:\n  Alice\nmore", "Alice", nullopt}, // value on the next line
           Case{"title\nCREATOR: Bob\r\nbody", "Bob", nullopt},      // CR trimmed
           Case{"Creator: Carol, assignee: Dave", "Carol", "Dave"},
           Case{"title\nBy Alice\nAssigned To Erin", "Alice", "Erin"},
           Case{"title\nreported by Alice", nullopt, nullopt}, Case{"@alice created this", "alice", "alice"},
           Case{"ping @alice please", nullopt, nullopt}, Case{"title\n@bob Created the doc", "bob", "bob"},
           Case{"creator: ,\ncreator: Frank\n创建者：Grace", "Grace", nullopt}, // only the first match per pattern
           Case{"by Heidi\ncreator: Ivan", "Ivan", nullopt},                    // pattern order, not text order
           Case{"负责人： 王五\n处理人：", nullopt, "王五"},                    // an empty label yields no match
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TaskMetadataParser::parseCreator(c.text), c.creator);
    EXPECT_EQ(TaskMetadataParser::parseAssignee(c.text), c.assignee);
  }
}

} // namespace
} // namespace vorantide::core
