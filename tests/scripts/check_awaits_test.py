#!/usr/bin/env python3
"""scripts/check_awaits.py on small pieces of coroutine code: what it must find, what it must let
pass, and the marker for a deliberate exception.

    tests/scripts/check_awaits_test.py
"""

import importlib.util
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
module_spec = importlib.util.spec_from_file_location("check_awaits", os.path.join(ROOT, "scripts", "check_awaits.py"))
check_awaits = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(check_awaits)

FOUND = [
    ('co_await impl.execute(std::string(kCommit), none, logger);', "std::string(...)"),
    ('rows = co_await client_->query(statementLogger(), kList);', "statementLogger(...)"),
    ('rows = co_await c.queryReadOnly(logger_, kSearch, "%" + q + "%");', "`+`"),
    ('co_return co_await impl_.execute(sql, params, logger ? *logger : logger_);', "?:"),
    ('auto r = flag ? co_await a() : co_await b();', "?:"),
    ('co_await store.createTask(NewTask{"t"}, id);', "NewTask{...}"),
    ('co_await store.createTask({"t"}, id);', "{...}"),
    ('auto n = co_await row.get<int>(0).wait(static_cast<int>(x));', "static_cast<...>(...)"),
    ('co_await client.withTransaction(logger, [name = std::string(n)](Connection& c) { });',
     "captures by value"),
    ('co_await asio::async_write(socket_,\n    asio::buffer(kContinue), kAwait);', "asio::buffer(...)"),
]

PASSED = [
    'auto rows = co_await client_.queryReadOnly(logger_, kListProjects);',
    'std::string id = co_await devices_.createDevice(std::move(name), std::move(digest));',
    'co_return co_await client_.withTransaction(logger_, [&](Connection& c) -> awaitable<Task> {\n'
    '  auto x = a ? b : c;\n'
    '  co_return co_await write.thenReadTask(c, id);\n'
    '});',
    'co_await offload([&pool, &fn, this] { fn(); });',
    'if (co_await writeResponse(&head, response, false)) co_await linger();',
    'const auto executor = co_await asio::this_coro::executor;',
    'CURLcode code = co_await std::move(transferring);',
    'co_return co_await (*handler)(request, context);',
    '// co_await f(std::string("in a comment"));\nco_await g(x);',
    'co_await f(x); // await-scan: allowed (nothing)\nint y = a + b;',
    'auto z = "co_await f(std::string(x))";',
    'auto rows = co_await c.query(logger_, "SELECT 1 + 1");',
    '// await-scan: allowed (a buffer is a view)\nco_await asio::async_write(s, asio::buffer(b), t);',
]


def main():
    failures = []
    for code, expected in FOUND:
        found = check_awaits.scan("piece.cpp", code)
        if not any(expected in what for _, _, _, what in found):
            failures.append(f"not found ({expected}): {code!r} -> {found}")
    for code in PASSED:
        found = check_awaits.scan("piece.cpp", code)
        if found:
            failures.append(f"found in code that keeps the rule: {code!r} -> {found}")
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    print(f"check_awaits: {len(FOUND)} pieces found, {len(PASSED)} let pass")
    return 0


if __name__ == "__main__":
    sys.exit(main())
