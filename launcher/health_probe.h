#pragma once
// Whether the hub answers: the launcher's own HTTP request for "/api/health".

#include <chrono>
#include <cstdint>
#include <string>

namespace ks {

inline constexpr std::chrono::milliseconds kHealthProbeTimeout{2000};

// True when a GET of "/api/health" on 127.0.0.1:`port` is answered with a success status (2xx)
// within `timeout`, connection included. The body is not looked at.
bool hub_answers_health(uint16_t port, std::chrono::milliseconds timeout = kHealthProbeTimeout);

// The status code of an HTTP status line ("HTTP/1.1 200 OK"); 0 when it is not one.
int http_status_code(const std::string& status_line);

}  // namespace ks
