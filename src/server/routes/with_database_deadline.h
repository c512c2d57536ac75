#pragma once

// A route handler whose database work shares one deadline (DatabaseDeadline): the wait for a
// session, the creation queue, every statement, the authentication's included when it wraps
// `authenticated(...)`. At the deadline the handler is cancelled, its statement stopped by a cancel
// request, and the request fails with DatabaseDeadlineError.
//
//   router.post("v1/tasks", withDatabaseDeadline(deadline, authenticated(auth, store, createTask)));
//
// Routes that are left without it: the JSONL import (a batch of one-line transactions, each bounded
// by the statement time-out, whose total grows with the file) and the device routes, which bound
// their database work with a DatabaseDeadline of their own around an exchange with WeChat that the
// deadline must not cut.

#include "platform/http/middleware.h"

#include <chrono>

namespace vorantide::server {

// The handler bounded; its head check stays as it is.
platform::http::GuardedHandler withDatabaseDeadline(std::chrono::milliseconds deadline,
                                                    platform::http::GuardedHandler handler);
platform::http::GuardedHandler withDatabaseDeadline(std::chrono::milliseconds deadline,
                                                    platform::http::Handler handler);

} // namespace vorantide::server
