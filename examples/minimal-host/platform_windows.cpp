// minimal-host's platform on Windows: CreateFileW() and ReadFile() for files,
// LoadLibraryW() and GetProcAddress() for the module. The program starts at wmain()
// (mingw-w64 links it with -municode), so that its arguments arrive as the UTF-16 that
// Windows keeps them in; they and every path are converted from and to UTF-8 here.
// The core of windows.h, without its min and max macros, which would clash with std::min.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform.hpp"

namespace {

std::string utf8_from_wide(const wchar_t* text) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string result(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), length, nullptr, nullptr);
  result.pop_back();  // the terminating NUL, which was converted too
  return result;
}

std::wstring wide_from_utf8(const std::string& text) {
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (length <= 1) return {};
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, result.data(), length);
  result.pop_back();
  return result;
}

// The system's message for an error code, as one line.
std::string error_text(DWORD code) {
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text = length != 0 ? utf8_from_wide(message) : "error " + std::to_string(code);
  ::LocalFree(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

namespace platform {

std::optional<std::string> environment(const char* name) {
  const wchar_t* value = ::_wgetenv(wide_from_utf8(name).c_str());
  if (value == nullptr) return std::nullopt;
  return utf8_from_wide(value);
}

std::unique_ptr<file> file::open(const std::string& path, std::string& error) {
  // Others may go on reading and writing the file, as they may on POSIX.
  const HANDLE handle =
      ::CreateFileW(wide_from_utf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = error_text(::GetLastError());
    return nullptr;
  }
  // size() must be the file's size, which only a file on a disk has (not a pipe or a
  // console; a directory does not open without FILE_FLAG_BACKUP_SEMANTICS).
  const bool on_disk = ::GetFileType(handle) == FILE_TYPE_DISK;
  LARGE_INTEGER length{};
  if (!on_disk || !::GetFileSizeEx(handle, &length)) {
    error = on_disk ? error_text(::GetLastError()) : "not a regular file";
    ::CloseHandle(handle);
    return nullptr;
  }
  return std::unique_ptr<file>(new file(handle, static_cast<std::uint64_t>(length.QuadPart)));
}

file::~file() { ::CloseHandle(handle); }

// ReadFile() on a handle opened without FILE_FLAG_OVERLAPPED reads synchronously at
// the offset given in the OVERLAPPED structure, like pread().
bool file::read_at(std::uint64_t offset, void* buffer, std::size_t bytes) const {
  for (std::size_t done = 0; done < bytes;) {
    const std::uint64_t position = offset + done;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(handle, static_cast<char*>(buffer) + done, wanted, &got, &at) || got == 0) {
      return false;  // an error, or the end of the file came early
    }
    done += got;
  }
  return true;
}

std::unique_ptr<library> library::load(const std::string& path, std::string& error) {
  // Windows resolves a DLL's imports when it loads it, so nothing stays unresolved.
  const HMODULE handle = ::LoadLibraryW(wide_from_utf8(path).c_str());
  if (handle == nullptr) {
    error = error_text(::GetLastError());
    return nullptr;
  }
  return std::unique_ptr<library>(new library(handle));
}

library::~library() { ::FreeLibrary(static_cast<HMODULE>(handle)); }

// GetProcAddress() looks in this DLL's export table alone.
library::function library::find(const char* name) const {
  return reinterpret_cast<function>(::GetProcAddress(static_cast<HMODULE>(handle), name));
}

}  // namespace platform

int wmain(int argc, wchar_t** argv) {
  // Bytes out as the host wrote them: no "\r\n" for "\n", and UTF-8 on a console.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  ::SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> arguments;
  for (int index = 1; index < argc; ++index) arguments.push_back(utf8_from_wide(argv[index]));
  return platform::host_main(arguments);
}
