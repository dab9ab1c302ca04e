// zel host interfaces: a readable stream addressed in a unit that the caller sets.
// See destroyable.hpp for the rules on threads and destruction.
//
// Hosts implement rwb for the streams they hand to a module (files, usually); a
// module implements it for the streams it hands back (a virtual disk, for example).
#ifndef ZEL_RWB_HPP
#define ZEL_RWB_HPP

#include <cstdint>

#include "zel/destroyable.hpp"

namespace zel {

class rwb : public destroyable {
 public:
  // Names where the stream's bytes come from, as a NUL-terminated text: a host's
  // file stream answers its path. The text is owned by the stream and stays valid
  // until its destroy(). Returns null when the stream has nothing to say.
  // A module's stream over a host stream forwards the call to that host stream.
  virtual const char* origin() = 0;

  // Returns the current addressing unit in bytes.
  virtual std::uint32_t unit() = 0;

  // Sets the addressing unit in bytes: positions and counts of later read() calls
  // are in this unit. The unit stays until it is set again. Host streams must accept
  // a unit of 1 byte.
  virtual void set_unit(std::uint32_t unit) = 0;

  // Copies `count` units starting at unit `position` into `buffer`, which holds at
  // least `count` units. Returns true when the whole range was delivered, false
  // otherwise; after false the buffer's contents are unspecified unless the
  // implementation says more.
  virtual bool read(std::uint64_t position, void* buffer, std::uint32_t count) = 0;

  // Returns the size of the stream in bytes, whatever the unit.
  virtual std::uint64_t size() = 0;

  // Returns the stream's own unit in bytes (a disk answers its sector size).
  virtual std::uint32_t native_unit() = 0;

  // Requests of the host's own definition. Their three argument words are the
  // host's to interpret. Returns true when the request was served; streams that
  // serve none answer false and look at no argument.
  virtual bool request_a(std::uint32_t word0, std::uint32_t word1, std::uint32_t word2) = 0;
  virtual bool request_b(std::uint32_t word0, std::uint32_t word1, std::uint32_t word2) = 0;

 protected:
  ~rwb() = default;
};

}  // namespace zel

#endif  // ZEL_RWB_HPP
