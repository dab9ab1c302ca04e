// Reads a whole object through the web source, one fetch of CHUNK bytes per lane at a
// time on every lane at once, and prints the wall time: the source's throughput against
// `curl -o` of the same URL (bench/compare-web.sh runs both).
//
//   curl_source_bench URL [LANES [CHUNK_MIB [FILE]]]
//
// With FILE, every fetched byte is compared with it. Prints "SECONDS BYTES".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "host/error.hpp"
#include "host/io/remote/curl_source.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: curl_source_bench URL [LANES [CHUNK_MIB [FILE]]]\n";
    return 2;
  }
  zel_host::curl_options options;
  if (argc > 2) options.lanes = std::strtoul(argv[2], nullptr, 10);
  const std::uint64_t chunk = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 8) << 20;
  const char* compared = argc > 4 ? argv[4] : nullptr;
  try {
    const auto started = std::chrono::steady_clock::now();
    const auto source = zel_host::curl_source::open(argv[1], options);
    const std::uint64_t size = source->size();
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> lanes;
    for (std::size_t lane = 0; lane < source->lanes(); ++lane) {
      lanes.emplace_back([&, lane] {
        // Each lane opens on its own thread, all at once, as the read-ahead engine opens
        // them.
        if (lane > 0) {
          if (const auto failure = source->open_lane(lane)) {
            std::cerr << "lane " << lane << ": " << failure->reason << "\n";
            return;
          }
        }
        std::vector<unsigned char> buffer(chunk), expected;
        std::ifstream file;
        if (compared != nullptr) {
          file.open(compared, std::ios::binary);
          expected.resize(chunk);
        }
        for (;;) {
          const std::uint64_t at = next.fetch_add(chunk);
          if (at >= size || failed) return;
          const std::uint64_t count = std::min(chunk, size - at);
          if (const auto failure = source->fetch(lane, buffer.data(), count, at)) {
            std::cerr << "fetch at " << at << ": " << failure->reason << "\n";
            failed = true;
            return;
          }
          if (compared != nullptr) {
            file.seekg(static_cast<std::streamoff>(at));
            file.read(reinterpret_cast<char*>(expected.data()),
                      static_cast<std::streamsize>(count));
            if (std::memcmp(expected.data(), buffer.data(), count) != 0) {
              std::cerr << "bytes at " << at << " differ from " << compared << "\n";
              failed = true;
              return;
            }
          }
        }
      });
    }
    for (std::thread& lane : lanes) lane.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (failed) return 1;
    std::printf("%.3f %llu\n", took.count(), static_cast<unsigned long long>(size));
  } catch (const zel_host::error& refused) {
    std::cerr << refused.what() << "\n";
    return 1;
  }
  return 0;
}
