// The settings that decide how fast the hosts read images and write disks, in one place,
// each with the measurement that chose it. docs/performance.md has the runs in full
// (bench/compare.sh, bench/profile-convert.sh, build/main/bench/pread_alignment_bench);
// a change here wants a run of bench/compare.sh with ZEL_COMPARE_BEFORE beside the old
// build. The machine of those runs: 15 processors (a virtual AMD EPYC), ext4 and tmpfs.
#ifndef ZEL_HOST_IO_IO_TUNING_HPP
#define ZEL_HOST_IO_IO_TUNING_HPP

#include <cstddef>
#include <cstdint>

namespace zel_host {
namespace io_tuning {

// --- The file stream's reads (host/io/file_stream.cpp, host/io/read_windows.hpp) ---

// The page cache's pages, where the windows, the request buffers and the bounce buffer
// start: the kernel's copies into and out of a buffer 16 bytes past a page boundary
// took three times as long.
constexpr std::uint64_t page_size = 4096;

// Bytes per read-ahead window. A dynamic image's virtual disk reads its file twice per
// 512-byte sector (a 4-byte table entry, then the sector); a window filled by one
// pread() of this size serves the next 128 sectors with a memcpy each. The notes record
// no other size measured; with windows_per_thread it keeps a thread's windows and
// bounce buffer at 324 KiB, and convert's 8 readers below 64 MiB (14 MiB measured).
constexpr std::size_t window_size = 64 * 1024;

// Windows per thread: one for a dynamic image's table and one for its data, twice over
// for a thread that reads two images in turn. The two that served the thread's last
// reads are checked inline; with only the last one checked, the alternating table and
// data reads each missed it, a sixth of the time in the profile of one reader.
constexpr int windows_per_thread = 4;

// Reads below this size go through the windows: at a quarter of a window, a window
// filled for one of them serves at least three more that follow it.
constexpr std::uint64_t window_read_limit = window_size / 4;

// Reads of this size or more ask the file system for holes first (lseek SEEK_DATA and
// SEEK_HOLE), filling them with zeros instead of reading them: the two calls then cost
// about 1% of the copy, and a fixed image written by qemu-img is mostly holes.
constexpr std::uint64_t hole_search_size = 256 * 1024;

// The largest pread() asked for at once, well within what Linux reads in one call.
constexpr std::uint64_t largest_pread = std::uint64_t{1} << 30;

// The bounce-buffer rule. The kernel's copy from the page cache (rep movsb) ran 4 to 5
// times slower when the destination lay 1 to 31 bytes past the source within a page:
// 1 GiB in 1 MiB pread() calls took 702 to 752 ms at 1 to 31 bytes, 140 to 158 ms at 0,
// 32, 48, 64 and 2048 (Intel documents the like for up to 63 bytes). A read straight
// into the caller's buffer whose destination lies that close past its file position
// goes through the thread's bounce buffer instead, placed half a page from both ends: with the
// bounce buffer at a page boundary, the C library's copy out of it met the same
// distance (305 ms of user time per 1 GiB fixed conversion, against 52 ms half a page
// away).
constexpr std::uint64_t slow_copy_distance = 64;
constexpr bool needs_bounce_buffer(std::uint64_t distance_within_page) {
  return distance_within_page != 0 && distance_within_page < slow_copy_distance;
}

// --- zel-vhd convert and cat (tools/zel-vhd/) ---

// Bytes asked of the virtual disk per request: large enough that the per-call costs
// vanish, small enough that the buffer is still in the processor's cache when it is
// checked for zeros and written out. 128, 256 and 512 KiB measured no different.
constexpr std::uint32_t copy_request_size = 1024 * 1024;

// Zeros are looked for in pieces of a file system block: a smaller hole saves nothing.
constexpr std::size_t hole_piece = 4096;

// Readers at once by default: one per processor available, up to this many. ext4 takes
// one buffered write to a file at a time; with 2, 3, 4, 6 and 8 readers the dynamic
// image took 158, 118, 114, 122 and 118 ms; 8 instead of 4 on 15 processors showed no
// difference beyond the machine's noise.
constexpr unsigned default_readers = 4;

// On tmpfs the writes are most of the time, one at a time, and a writer that waits for
// the file's lock spins on it in the kernel: 4 readers against 2 on 15 processors took
// 358 against 309 ms (the half-allocated 1 GiB image), 348 against 305 (the 1/8 one),
// 387 against 307 (fixed) and 1.68 against 1.49 s (full); 1 reader took 390 ms.
constexpr unsigned default_readers_on_tmpfs = 2;

// The most that --jobs allows: their buffers and read windows keep the tool below
// 64 MiB (14 MiB measured with 8).
constexpr unsigned most_readers = 8;

// The tmpfs rule for writes. Before writing a run of a regular file, convert gives it
// its blocks with fallocate(): ext4 then copies into blocks that exist instead of
// reserving them page by page, about a fifth faster (without it, the 1/8 image took
// about 1.7 times as long, one measurement). Not on tmpfs, whose blocks are the memory
// pages themselves: fallocate() allocates them one at a time under the file's lock, and
// the write looks each up again; into /dev/shm on 2 processors it took 1.1 to 1.4 times
// as long (the 1/8 image 356 against 257 ms) and twice as long on the full one (2.35
// against 1.16 s).
constexpr bool allocate_before_writing(bool on_tmpfs) { return !on_tmpfs; }

}  // namespace io_tuning
}  // namespace zel_host

#endif  // ZEL_HOST_IO_IO_TUNING_HPP
