#include "output/disk_copy.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "command_line/text.hpp"
#include "command_line/tool_error.hpp"
#include "host/io/first_unreadable.hpp"
#include "host/io/page_aligned_bytes.hpp"
#include "host/layout/refused_read.hpp"
#include "host/layout/run_reads.hpp"
#include "output/interrupt.hpp"

namespace {

constexpr std::uint64_t no_failure = std::numeric_limits<std::uint64_t>::max();

// Where a read of the disk failed, and why.
struct read_failure_at {
  std::uint64_t offset;
  std::string reason;
};

// After a read failed: the offset of its first 512 bytes (or fewer, at its end) that
// cannot be read, with the reason: the host file stream's, or what the look at the
// image's layout (null when there is none) finds in the way.
read_failure_at first_unreadable(zel::rwb& disk, std::uint64_t start, std::uint32_t size,
                                 const zel_host::image_layout* layout) {
  const zel_host::unreadable_at found = zel_host::first_unreadable(disk, start, size);
  return {found.position, zel_host::refused_read_cause(found.cause, layout, found.position)};
}

// What the readers of one copy share. Requests are numbered from 0 and handed out in
// order. A failed read lowers `failed_at`, and requests that start after it are not
// needed any more; those before it are still read, so that the lowest failing offset
// is found however the requests were spread. Any other failure stops everyone.
class copy_job {
 public:
  copy_job(std::uint64_t start, std::uint64_t length, output_file& output, const disk_look* look)
      : look(look),
        start(start),
        length(length),
        requests(length / copy_request_size + (length % copy_request_size != 0)),
        output(output) {}

  // Reads and writes requests until none is left or the copy stops, with `reader`
  // alone. Reports progress to `bar` unless it is null. Throws nothing: finish() says
  // how it ended.
  void run(zel::rwb& reader, progress_bar* bar) noexcept {
    try {
      reader.set_unit(1);
      const auto buffer_size =
          static_cast<std::size_t>(std::min<std::uint64_t>(length, copy_request_size));
      const zel_host::page_aligned_bytes buffer = zel_host::make_page_aligned_bytes(buffer_size);
      while (!stopped.load(std::memory_order_relaxed)) {
        stop_if_interrupted();
        const std::uint64_t request = next_request.fetch_add(1, std::memory_order_relaxed);
        if (request >= requests) return;
        const std::uint64_t done = request * copy_request_size;
        const std::uint64_t offset = start + done;
        if (offset >= failed_at.load(std::memory_order_relaxed)) return;
        const auto size =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(length - done, buffer_size));
        const zel_host::run_read outcome =
            zel_host::read_with_runs(reader, look != nullptr ? look->runs : no_runs, offset,
                                     buffer.get(), size, !output.leaves_holes());
        if (!outcome.read) {
          lower_failure(first_unreadable(reader, outcome.failed_start, outcome.failed_size,
                                         look != nullptr ? &look->layout : nullptr));
          return;
        }
        // A block with no table entry is a hole already: the output has its size.
        if (!(outcome.all_unallocated && output.leaves_holes())) {
          output.write(done, buffer.get(), size);
        }
        const std::uint64_t total = copied.fetch_add(size, std::memory_order_relaxed) + size;
        if (bar != nullptr) bar->update(total);
      }
    } catch (...) {
      stop(std::current_exception());
    }
  }

  // Once every reader has returned: throws what stopped the copy, if anything did.
  void finish(const std::string& disk_name, std::uint64_t disk_size) const {
    if (error) std::rethrow_exception(error);
    const std::uint64_t failure = failed_at.load();
    if (failure == no_failure) return;
    throw tool_error(exit_code::read_failed, "reading " + disk_name + " failed at byte offset " +
                                                 std::to_string(failure) + " of " +
                                                 std::to_string(disk_size) + ": " + failure_reason);
  }

 private:
  void lower_failure(read_failure_at failure) {
    const std::lock_guard<std::mutex> lock(error_mutex);
    if (failure.offset >= failed_at.load()) return;
    failed_at = failure.offset;
    failure_reason = std::move(failure.reason);
  }

  void stop(std::exception_ptr failure) {
    const std::lock_guard<std::mutex> lock(error_mutex);
    if (!error) error = failure;
    stopped = true;
  }

  static inline const std::vector<zel_host::disk_run> no_runs{};
  const disk_look* const look;
  const std::uint64_t start;
  const std::uint64_t length;
  const std::uint64_t requests;
  output_file& output;
  std::atomic<std::uint64_t> next_request{0};
  std::atomic<std::uint64_t> copied{0};
  std::atomic<std::uint64_t> failed_at{no_failure};  // lowered under error_mutex
  std::string failure_reason;                        // that of failed_at; under error_mutex
  std::atomic<bool> stopped{false};
  std::mutex error_mutex;
  std::exception_ptr error;
};

}  // namespace

void copy_disk(const std::vector<zel::rwb*>& readers, const std::string& disk_name,
               std::uint64_t start, std::uint64_t length, output_file& output, progress_bar& bar,
               const disk_look* look) {
  copy_job job(start, length, output, look);
  std::vector<std::thread> threads;
  threads.reserve(readers.size() - 1);  // nothing may throw once a thread runs
  for (std::size_t index = 1; index < readers.size(); ++index) {
    try {
      threads.emplace_back([&job, reader = readers[index]] { job.run(*reader, nullptr); });
    } catch (const std::exception&) {
      break;  // no more threads to be had: those running share the work
    }
  }
  job.run(*readers.front(), &bar);
  for (std::thread& thread : threads) thread.join();
  job.finish(disk_name, readers.front()->size());
  bar.finish();
}

void check_copy_length(std::uint64_t length, std::uint64_t limit, const std::string& disk_name) {
  if (length <= limit) return;
  throw tool_error(exit_code::bad_input,
                   "refusing to copy " + std::to_string(length) + " bytes (" + human_size(length) +
                       ") of " + disk_name + ": more than --max-size " + std::to_string(limit) +
                       " (" + human_size(limit) +
                       "); the image may be damaged, or raise --max-size to copy it anyway");
}
