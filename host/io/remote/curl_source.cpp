#include "host/io/remote/curl_source.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "host/error.hpp"
#include "host/quoted.hpp"

namespace zel_host {

namespace {

// Bytes libcurl hands the write callback at once: fewer calls for large ranges.
constexpr long receive_buffer_size = 256 * 1024;

void initialize_curl() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    throw error(std::string("cannot start libcurl: ") + curl_easy_strerror(result));
  }
}

bool same_name(const char* line, std::size_t length, const char* name) {
  const std::size_t name_length = std::strlen(name);
  return length > name_length && line[name_length] == ':' &&
         ::strncasecmp(line, name, name_length) == 0;
}

std::string trimmed(const char* from, const char* to) {
  while (from < to && (*from == ' ' || *from == '\t')) ++from;
  while (to > from && (to[-1] == ' ' || to[-1] == '\t' || to[-1] == '\r' || to[-1] == '\n')) --to;
  return std::string(from, to);
}

// Reads a decimal number at `text`, moving it past the digits; false when there are none
// or they do not fit in 64 bits.
bool parse_number(const char*& text, std::uint64_t& value) {
  if (*text < '0' || *text > '9') return false;
  value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(*text - '0'), &value)) {
      return false;
    }
  }
  return true;
}

// A Content-Range header's value: "bytes FIRST-LAST/TOTAL", or "bytes */TOTAL" in a 416.
struct content_range {
  bool has_range = false;
  std::uint64_t first = 0, last = 0, total = 0;
};

std::optional<content_range> parse_content_range(const std::string& value) {
  if (value.compare(0, 6, "bytes ") != 0) return std::nullopt;
  const char* at = value.c_str() + 6;
  content_range range;
  if (*at == '*') {
    ++at;
  } else {
    if (!parse_number(at, range.first) || *at++ != '-' || !parse_number(at, range.last) ||
        range.last < range.first) {
      return std::nullopt;
    }
    range.has_range = true;
  }
  if (*at++ != '/' || !parse_number(at, range.total) || *at != '\0') return std::nullopt;
  if (range.has_range && range.last >= range.total) return std::nullopt;
  return range;
}

range_failure failure(int error_number, std::string reason) {
  return range_failure{error_number, std::move(reason)};
}

std::string bytes_text(std::uint64_t first, std::uint64_t count) {
  return std::to_string(first) + "-" + std::to_string(first + count - 1);
}

// What identifies the object as it was when it was opened.
struct object_identity {
  std::uint64_t size = 0;
  std::string etag;           // empty when the server gave none
  std::string last_modified;  // likewise
};

bool is_weak(const std::string& etag) { return etag.compare(0, 2, "W/") == 0; }

// "https://host:port" of a URL: where its requests go.
std::string origin_of(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

// Adds `text` to `list`, which stays whole when there is no memory for it.
void append(curl_slist*& list, const std::string& text) {
  curl_slist* longer = curl_slist_append(list, text.c_str());
  if (longer == nullptr) throw std::bad_alloc();
  list = longer;
}

}  // namespace

// One lane: a libcurl handle, kept for every request of the lane so that its connection
// is reused, with the request it is serving and what the answer said so far.
struct lane_transfer {
  const curl_source::driver* owner = nullptr;
  CURL* easy = nullptr;
  bool probe = false;  // the first request of the object: learns its identity
  unsigned char* buffer = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t count = 0;

  // The answer, from the last response after any redirects.
  long status = 0;
  std::string status_text;  // "500 Internal Server Error"
  std::string etag, last_modified, content_range, content_length;
  bool headers_checked = false;
  std::uint64_t received = 0;
  std::optional<range_failure> refused;  // decided from the headers, or the body's length
  CURLcode result = CURLE_OK;
  bool done = true;  // set by the driver's thread under its mutex
  char error_text[CURL_ERROR_SIZE] = {};
  unsigned char warm_up_byte = 0;  // open_lane()'s request lands here

  lane_transfer() = default;
  lane_transfer(const lane_transfer&) = delete;
  lane_transfer& operator=(const lane_transfer&) = delete;
  ~lane_transfer() { curl_easy_cleanup(easy); }  // out of the multi handle by then

  void begin(unsigned char* into, std::uint64_t at, std::uint64_t length) {
    buffer = into;
    offset = at;
    count = length;
    status = 0;
    status_text.clear();
    etag.clear();
    last_modified.clear();
    content_range.clear();
    content_length.clear();
    headers_checked = false;
    received = 0;
    refused.reset();
    result = CURLE_OK;
    error_text[0] = '\0';
  }
};

// The thread that drives every transfer of one source through a libcurl multi handle.
class curl_source::driver {
 public:
  driver(const std::string& url, const curl_options& options);
  ~driver();
  driver(const driver&) = delete;
  driver& operator=(const driver&) = delete;

  // Sends the first request, which sets the identity; throws error when it fails.
  void probe();
  // Runs the lane's request and answers how it ended.
  std::optional<range_failure> run(lane_transfer& lane);
  void prepare(lane_transfer& lane, unsigned char* buffer, std::uint64_t count,
               std::uint64_t offset);

  const std::string shown_url;
  object_identity identity;
  std::vector<std::unique_ptr<lane_transfer>> lanes;

 private:
  static std::size_t on_header(char* line, std::size_t, std::size_t length, void* lane) noexcept;
  static std::size_t on_body(char* bytes, std::size_t, std::size_t length, void* lane) noexcept;
  // What the response's status and headers say against the request; none when the
  // body may be taken.
  std::optional<range_failure> check_headers(const lane_transfer& lane) const;
  static bool empty_object(const lane_transfer& lane);
  // How the ended transfer went.
  std::optional<range_failure> outcome(lane_transfer& lane) const;
  void drive();

  const std::string url;
  const curl_options options;
  // Freed with the driver, or as its constructor fails.
  struct curl_lists {
    CURLM* multi = nullptr;
    curl_slist* plain_headers = nullptr;    // the options' headers
    curl_slist* checked_headers = nullptr;  // and the precondition on the identity
    ~curl_lists() {
      curl_multi_cleanup(multi);
      curl_slist_free_all(plain_headers);
      curl_slist_free_all(checked_headers);
    }
  } handles;
  CURLM*& multi = handles.multi;
  curl_slist*& plain_headers = handles.plain_headers;
  curl_slist*& checked_headers = handles.checked_headers;
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<lane_transfer*> queued;  // to add to the multi handle
  bool stopping = false;
  std::thread thread;
};

curl_source::driver::driver(const std::string& url, const curl_options& options)
    : shown_url(redacted_url(url)), url(url), options(options) {
  initialize_curl();
  if (url.compare(0, 7, "http://") != 0 && url.compare(0, 8, "https://") != 0) {
    throw error("cannot read " + quoted(shown_url) + ": only http:// and https:// URLs are read");
  }
  if (options.lanes == 0) throw error("a web source needs at least one connection");
  for (const std::string& header : options.headers) {
    const std::size_t name_end = header.find_first_of(":\r\n");
    if (name_end == 0 || name_end == std::string::npos || header[name_end] != ':' ||
        header.find_first_of("\r\n") != std::string::npos) {
      // The value may be a secret: only what stands before it is shown.
      throw error("the header " + quoted(header.substr(0, name_end)) +
                  " is not of the form 'Name: value' on one line");
    }
  }
  for (const std::string& header : options.headers) append(plain_headers, header);
  multi = curl_multi_init();
  if (multi == nullptr) throw std::bad_alloc();
  const long connections = static_cast<long>(options.lanes);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_NOTHING});

  const long timeout = static_cast<long>(options.timeout_seconds);
  for (std::size_t index = 0; index < options.lanes; ++index) {
    auto lane = std::make_unique<lane_transfer>();
    lane->owner = this;
    CURL* easy = curl_easy_init();
    if (easy == nullptr) throw std::bad_alloc();
    lane->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, lane.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // One transfer per connection: a lane is a connection of its own.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "zel-vhd");
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer_size);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    if (timeout > 0) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, timeout);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeout);
    }
    if (!options.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, lane->error_text);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &driver::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, lane.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &driver::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, lane.get());
    lanes.push_back(std::move(lane));
  }
  thread = std::thread([this] { drive(); });
}

curl_source::driver::~driver() {
  if (thread.joinable()) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
  }
  // The lanes' handles go with them, the multi handle after them: no transfer runs,
  // as each call waits for its own and none follows the destructor.
}

void curl_source::driver::drive() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    bool refused = false;
    for (lane_transfer* lane : queued) {
      if (curl_multi_add_handle(multi, lane->easy) != CURLM_OK) {
        lane->result = CURLE_FAILED_INIT;
        lane->done = true;
        refused = true;
      }
    }
    queued.clear();
    if (refused) ended.notify_all();
    if (stopping) return;
    lock.unlock();
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;  // the message ends with the removal
      lane_transfer* lane = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &lane);
      curl_multi_remove_handle(multi, easy);
      {
        const std::lock_guard<std::mutex> done_lock(mutex);
        lane->result = result;
        lane->done = true;
      }
      ended.notify_all();
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    lock.lock();
  }
}

void curl_source::driver::prepare(lane_transfer& lane, unsigned char* buffer, std::uint64_t count,
                                  std::uint64_t offset) {
  lane.begin(buffer, offset, count);
  const std::string range = bytes_text(offset, count);
  curl_easy_setopt(lane.easy, CURLOPT_RANGE, range.c_str());  // libcurl copies it
  curl_easy_setopt(lane.easy, CURLOPT_HTTPHEADER, lane.probe ? plain_headers : checked_headers);
  curl_easy_setopt(lane.easy, CURLOPT_FRESH_CONNECT, 0L);
}

std::optional<range_failure> curl_source::driver::run(lane_transfer& lane) {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    lane.done = false;
    queued.push_back(&lane);
  }
  curl_multi_wakeup(multi);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ended.wait(lock, [&lane] { return lane.done; });
  }
  return outcome(lane);
}

void curl_source::driver::probe() {
  lane_transfer& first = *lanes.front();
  first.probe = true;
  prepare(first, &first.warm_up_byte, 1, 0);
  const std::optional<range_failure> failed = run(first);
  first.probe = false;
  if (failed) throw error("cannot read " + quoted(shown_url) + ": " + failed->reason);
  // Accepted only with a valid Content-Range of byte 0, or as an empty object.
  identity.size = first.status != 206 ? 0 : parse_content_range(first.content_range)->total;
  identity.etag = first.etag;
  identity.last_modified = first.last_modified;
  // A redirect within the server is followed once, here, not again on every fetch.
  const char* effective = nullptr;
  if (curl_easy_getinfo(first.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr && effective != url && origin_of(effective) == origin_of(url)) {
    const std::string target = effective;  // the handle's own, until its URL is set
    for (const auto& lane : lanes) curl_easy_setopt(lane->easy, CURLOPT_URL, target.c_str());
  }
  // A weak ETag never matches an If-Match, which compares strongly.
  std::string precondition;
  if (!identity.etag.empty() && !is_weak(identity.etag)) {
    precondition = "If-Match: " + identity.etag;
  } else if (!identity.last_modified.empty()) {
    precondition = "If-Unmodified-Since: " + identity.last_modified;
  }
  for (const curl_slist* item = plain_headers; item != nullptr; item = item->next) {
    append(checked_headers, item->data);
  }
  if (!precondition.empty()) append(checked_headers, precondition);
}

// libcurl's callbacks throw nothing into libcurl: a failure to allocate answers 0, which
// ends the transfer with an error.
std::size_t curl_source::driver::on_header(char* line, std::size_t, std::size_t length,
                                           void* opaque) noexcept try {
  auto& lane = *static_cast<lane_transfer*>(opaque);
  const char* const begin = line;
  const char* const end = line + length;
  if (length > 5 && std::strncmp(line, "HTTP/", 5) == 0) {
    // A new response (after a redirect, or a 100 Continue): forget the last one's.
    const char* code = std::find(begin, end, ' ');
    lane.status_text = trimmed(code, end);
    lane.status = std::strtol(lane.status_text.c_str(), nullptr, 10);
    lane.etag.clear();
    lane.last_modified.clear();
    lane.content_range.clear();
    lane.content_length.clear();
    return length;
  }
  const char* colon = std::find(begin, end, ':');
  if (colon == end) return length;
  if (same_name(line, length, "etag")) {
    lane.etag = trimmed(colon + 1, end);
  } else if (same_name(line, length, "last-modified")) {
    lane.last_modified = trimmed(colon + 1, end);
  } else if (same_name(line, length, "content-range")) {
    lane.content_range = trimmed(colon + 1, end);
  } else if (same_name(line, length, "content-length")) {
    lane.content_length = trimmed(colon + 1, end);
  }
  return length;
} catch (...) {
  return 0;
}

std::size_t curl_source::driver::on_body(char* bytes, std::size_t, std::size_t length,
                                         void* opaque) noexcept try {
  auto& lane = *static_cast<lane_transfer*>(opaque);
  if (lane.status >= 300 && lane.status < 400) return length;  // a redirect's page
  // Checked as the body begins, so that a 200 with the whole object is cut off at once
  // and no bytes of another range or object reach the buffer.
  if (!lane.headers_checked) {
    lane.headers_checked = true;
    lane.refused = lane.owner->check_headers(lane);
  }
  if (lane.refused) return 0;             // ends the transfer
  if (lane.status != 206) return length;  // an empty object's 416: its page
  if (length > lane.count - lane.received) {
    lane.refused = failure(
        EIO, "the server sent more than the " + std::to_string(lane.count) + " bytes asked for");
    return 0;  // ends the transfer
  }
  std::memcpy(lane.buffer + lane.received, bytes, length);
  lane.received += length;
  return length;
} catch (...) {
  return 0;
}

// An empty object: nothing satisfies a request of byte 0. Servers answer 416, with
// "bytes */0" or without a Content-Range, or 200 with no body at all.
bool curl_source::driver::empty_object(const lane_transfer& lane) {
  if (lane.status == 200) return lane.content_length == "0";
  if (lane.status != 416) return false;
  const std::optional<content_range> range = parse_content_range(lane.content_range);
  return range ? !range->has_range && range->total == 0 : lane.content_range.empty();
}

std::optional<range_failure> curl_source::driver::check_headers(const lane_transfer& lane) const {
  const std::optional<content_range> range = parse_content_range(lane.content_range);
  if (lane.status == 206) {
    if (!range || !range->has_range) {
      return failure(
          EIO, "the server's answer has no valid Content-Range (" +
                   (lane.content_range.empty() ? std::string("none") : quoted(lane.content_range)) +
                   ")");
    }
    if (range->first != lane.offset || range->last - range->first + 1 != lane.count) {
      return failure(EIO, "the server sent bytes " +
                              bytes_text(range->first, range->last - range->first + 1) +
                              " when asked for bytes " + bytes_text(lane.offset, lane.count));
    }
    if (lane.probe) return std::nullopt;
    if (range->total != identity.size) {
      return failure(ESTALE, "the object changed while it was read: its size is now " +
                                 std::to_string(range->total) + " bytes, not " +
                                 std::to_string(identity.size));
    }
    if (!identity.etag.empty() && lane.etag != identity.etag) {
      return failure(ESTALE, "the object changed while it was read: its ETag is now " +
                                 (lane.etag.empty() ? std::string("missing") : lane.etag) +
                                 ", not " + identity.etag);
    }
    if (!identity.last_modified.empty() && lane.last_modified != identity.last_modified) {
      return failure(ESTALE, "the object changed while it was read: it was last modified " +
                                 (lane.last_modified.empty() ? std::string("at an unknown time")
                                                             : lane.last_modified) +
                                 ", not " + identity.last_modified);
    }
    return std::nullopt;
  }
  if (lane.probe && empty_object(lane)) return std::nullopt;
  if (lane.status == 200) {
    return failure(EIO, "the server ignores range requests: it answered 200 with the whole object");
  }
  if (lane.status == 412) {
    return failure(ESTALE, "the object changed while it was read (the server answered " +
                               lane.status_text + ")");
  }
  if (lane.status == 416 && !lane.probe && range && !range->has_range &&
      range->total != identity.size) {
    return failure(ESTALE, "the object changed while it was read: its size is now " +
                               std::to_string(range->total) + " bytes, not " +
                               std::to_string(identity.size));
  }
  return failure(EIO, "the server answered " + lane.status_text);
}

std::optional<range_failure> curl_source::driver::outcome(lane_transfer& lane) const {
  if (lane.status != 0 && !lane.headers_checked) {
    lane.headers_checked = true;  // an answer without a body
    lane.refused = check_headers(lane);
  }
  if (lane.refused) return lane.refused;
  const std::string progress =
      std::to_string(lane.received) + " of " + std::to_string(lane.count) + " bytes";
  switch (lane.result) {
    case CURLE_OK:
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return failure(
          ETIMEDOUT,
          lane.status == 0
              ? "no answer from the server within " + std::to_string(options.timeout_seconds) + " s"
              : "the server sent nothing for " + std::to_string(options.timeout_seconds) +
                    " s (after " + progress + ")");
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return failure(ECONNRESET, "the server closed the connection after " + progress);
    case CURLE_COULDNT_CONNECT:
      return failure(ECONNREFUSED,
                     lane.error_text[0] != '\0' ? lane.error_text : "the server cannot be reached");
    case CURLE_COULDNT_RESOLVE_HOST:
      return failure(EHOSTUNREACH, lane.error_text);
    default:
      return failure(EIO, lane.error_text[0] != '\0' ? std::string(lane.error_text)
                                                     : curl_easy_strerror(lane.result));
  }
  if (lane.status != 206) return std::nullopt;  // the empty object that the probe found
  if (lane.received < lane.count) {
    return failure(ECONNRESET, "the server's answer ended after " + progress);
  }
  return std::nullopt;
}

std::unique_ptr<curl_source> curl_source::open(const std::string& url,
                                               const curl_options& options) {
  auto transfers = std::make_unique<driver>(url, options);
  transfers->probe();
  return std::unique_ptr<curl_source>(new curl_source(std::move(transfers)));
}

curl_source::curl_source(std::unique_ptr<driver> transfers) : transfers(std::move(transfers)) {}

curl_source::~curl_source() = default;

std::uint64_t curl_source::size() const { return transfers->identity.size; }

std::size_t curl_source::lanes() const { return transfers->lanes.size(); }

std::optional<range_failure> curl_source::open_lane(std::size_t lane) {
  if (lane >= transfers->lanes.size()) {
    return failure(EINVAL, "there is no connection " + std::to_string(lane));
  }
  if (transfers->identity.size == 0) return std::nullopt;  // nothing to fetch, ever
  lane_transfer& transfer = *transfers->lanes[lane];
  transfers->prepare(transfer, &transfer.warm_up_byte, 1, 0);
  // A connection of its own: the first lane's, idle in the pool, would serve it.
  curl_easy_setopt(transfer.easy, CURLOPT_FRESH_CONNECT, 1L);
  return transfers->run(transfer);
}

std::optional<range_failure> curl_source::fetch(std::size_t lane, void* buffer, std::uint64_t count,
                                                std::uint64_t offset) {
  if (lane >= transfers->lanes.size()) {
    return failure(EINVAL, "there is no connection " + std::to_string(lane));
  }
  if (count == 0) return std::nullopt;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, count, &end) || end > transfers->identity.size) {
    return failure(EINVAL, "bytes " + bytes_text(offset, count) + " lie past the end of the " +
                               std::to_string(transfers->identity.size) + "-byte object");
  }
  lane_transfer& transfer = *transfers->lanes[lane];
  transfers->prepare(transfer, static_cast<unsigned char*>(buffer), count, offset);
  return transfers->run(transfer);
}

std::string redacted_url(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t host = scheme + 3;
  const std::size_t authority_end = url.find_first_of("/?#", host);
  const std::size_t at =
      url.rfind('@', authority_end == std::string::npos ? url.size() - 1 : authority_end - 1);
  if (at == std::string::npos || at < host) return url;
  return url.substr(0, host) + url.substr(at + 1);
}

}  // namespace zel_host
