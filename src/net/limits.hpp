// The limits the servers apply to every connection. Chosen so that slow or
// idle clients cost memory only, never a thread, and are eventually dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lista::net {

struct Limits {
  std::size_t max_head_bytes = 64 * 1024;                      // request line + headers
  std::size_t max_body_bytes = 1024 * 1024;                    // request bodies
  std::chrono::seconds head_timeout{30};                       // first request head
  std::chrono::seconds idle_timeout{120};                      // between requests
  std::chrono::seconds write_timeout{60};                      // one write making no progress
  std::chrono::seconds handshake_timeout{30};                  // TLS, while not waiting for a certificate
  std::chrono::minutes certificate_wait{6};                    // TLS, waiting for a certificate
  std::uint32_t h2_max_concurrent_streams = 128;
  std::uint32_t h2_max_resets_per_second = 100;                // rapid-reset defence (burst 2x)
};

}  // namespace lista::net
