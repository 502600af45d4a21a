#pragma once
// Whether the launcher's own hub answers: the launcher's own HTTP request for "/api/health". The
// answer names the process that gave it, so that another program on the port (another hub
// included) is not taken for the launcher's child.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ks {

inline constexpr std::chrono::milliseconds kHealthProbeTimeout{2000};

// The process id in the member "pid" of the answer to a GET of "/api/health" on
// 127.0.0.1:`port`, when that answer has a success status (2xx) and comes whole within
// `timeout`, connection included. Nothing for no answer, an error status or a body without one.
std::optional<int64_t> health_answer_pid(uint16_t port, std::chrono::milliseconds timeout = kHealthProbeTimeout);

// True when the health answer on `port` comes from the process `hub_pid`.
bool hub_answers_health(uint16_t port, pid_t hub_pid, std::chrono::milliseconds timeout = kHealthProbeTimeout);

// The status code of an HTTP status line ("HTTP/1.1 200 OK"); 0 when it is not one.
int http_status_code(const std::string& status_line);

}  // namespace ks
