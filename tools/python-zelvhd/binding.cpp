// _zelvhd: the native half of the zelvhd package (zelvhd/__init__.py is the other):
// opening images with the module and reading disks, with the GIL let go while they are
// read. Python's file objects, names and errors are made in __init__.py.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/error.hpp"
#include "host/layout/disk_runs.hpp"
#include "host/layout/layout_check.hpp"
#include "host/session/module_search.hpp"
#include "host/session/named_sources.hpp"
#include "host/session/opened_set.hpp"
#include "host/session/vhd_look.hpp"
#include "opened_item.hpp"
#include "python_file_source.hpp"
#include "shared_module.hpp"

namespace py = pybind11;

namespace zel_python {

namespace {

PyObject* not_vhd_error = nullptr;  // zelvhd.NotVHDError, made at import

std::string default_module() {
  return zel_host::default_module_path(
      {zel_host::directory_of_loaded_object(reinterpret_cast<const void*>(&default_module)),
       ZEL_PYTHON_BUILD_DIR, ZEL_PYTHON_INSTALL_DIR},
      "name one with zelvhd.open(..., module=PATH) or ZEL_VHD_MODULE");
}

// A name from the host side as Python text: UTF-8, with any other bytes kept as the
// surrogates that os.fsencode() turns back into them. Decoding so fails only for want of
// memory, which raises Python's MemoryError.
py::str text(const std::string& value) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "surrogateescape");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

// The item as Python holds it: an opened item until close(). Readers keep the handle,
// and fetch the item from it for each read, so that a read in progress keeps what it
// reads alive while close() lets go of it at once.
class item_handle {
 public:
  explicit item_handle(std::shared_ptr<opened_item> item) : item(std::move(item)) {}

  std::shared_ptr<opened_item> get() const { return std::atomic_load(&item); }
  // The item goes now, or when its last read in progress ends.
  void close() { std::atomic_store(&item, std::shared_ptr<opened_item>()); }

 private:
  std::shared_ptr<opened_item> item;  // read and written through std::atomic_*
};

// Writable bytes of a Python buffer, released on every way out. Anything else is refused
// as io refuses it, in the words of `method`.
class writable_buffer {
 public:
  writable_buffer(py::handle object, const char* method) {
    if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_WRITABLE) != 0) {
      PyErr_Clear();
      throw py::type_error(std::string(method) +
                           "() argument must be read-write bytes-like object, not " +
                           Py_TYPE(object.ptr())->tp_name);
    }
  }
  ~writable_buffer() { PyBuffer_Release(&view); }
  writable_buffer(const writable_buffer&) = delete;
  writable_buffer& operator=(const writable_buffer&) = delete;

  void* data() const { return view.buf; }
  std::size_t size() const { return static_cast<std::size_t>(view.len); }

 private:
  Py_buffer view{};
};

// A byte offset as io takes one: any integer (int, or an object with __index__), else
// TypeError, and not negative (ValueError). Every offset is allowed past the end, where
// reads give nothing: those beyond 2^64 - 1, past every disk, answer 2^64 - 1.
std::uint64_t offset_argument(py::handle value, const char* method) {
  const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (small == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && small < 0)) {
    throw py::value_error(std::string(method) + "() offset must not be negative, not " +
                          py::str(number).cast<std::string>());
  }
  if (overflow == 0) return static_cast<std::uint64_t>(small);
  const unsigned long long large = PyLong_AsUnsignedLongLong(number.ptr());
  if (PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return std::numeric_limits<std::uint64_t>::max();
  }
  return large;
}

// A count of bytes as io takes one: an integer (TypeError), that fits a Py_ssize_t
// (OverflowError) and is not negative (ValueError).
std::uint64_t size_argument(py::handle value, const char* method) {
  const Py_ssize_t size = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
  if (size == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (size < 0) {
    throw py::value_error(std::string(method) + "() size must not be negative, not " +
                          std::to_string(size));
  }
  return static_cast<std::uint64_t>(size);
}

// The runs of `map --json`, as dicts: start, length, data, zero, and offset (the file's
// byte that holds `start`, None where nothing is stored).
py::list runs_list(const std::vector<zel_host::disk_run>& runs) {
  py::list out;
  for (const zel_host::disk_run& run : runs) {
    py::dict entry;
    entry["start"] = run.start;
    entry["length"] = run.length;
    entry["data"] = run.data();
    entry["zero"] = run.zero;
    entry["offset"] = run.data() ? py::object(py::int_(run.offset)) : py::object(py::none());
    out.append(std::move(entry));
  }
  return out;
}

// Bytes [start, start + length) of one disk: the whole disk, or a partition.
class reader {
 public:
  reader(std::shared_ptr<item_handle> handle, std::size_t disk, std::uint64_t start,
         std::uint64_t length)
      : handle(std::move(handle)), disk(disk), start(start), length(length) {
    const std::shared_ptr<opened_item> item = this->handle->get();
    if (!item) throw py::value_error("the item is closed");
    if (disk >= item->disks().size()) throw py::index_error("no such disk");
    const std::uint64_t disk_size = item->disks()[disk].size;
    if (start > disk_size || length > disk_size - start) {
      throw py::value_error("the range does not lie within the disk");
    }
  }

  std::uint64_t size() const { return length; }
  bool closed() const { return is_closed || !handle->get(); }
  void close() { is_closed = true; }

  // The runs of the range, counted from its start (runs_list()).
  py::list extents() const {
    const std::shared_ptr<opened_item> item = open_item();
    return runs_list(zel_host::runs_within(item->disks()[disk].runs, start, length));
  }

  // Fills as much of `buffer` as lies before the end from `offset` on; answers the count
  // (0 from the end on). `method` names the caller in the errors.
  std::size_t readinto(py::handle buffer, py::handle offset_given, const char* method) const {
    const std::uint64_t offset = offset_argument(offset_given, method);
    const writable_buffer out(buffer, method);
    const std::shared_ptr<opened_item> item = open_item();
    const std::size_t count = available(offset, out.size());
    if (count > 0) {
      const py::gil_scoped_release no_gil;
      item->read(disk, start + offset, out.data(), count);
    }
    return count;
  }

  // Up to `size` bytes from `offset` on: fewer only at the end, none from the end on.
  py::bytes pread(py::handle size_given, py::handle offset_given) const {
    const std::uint64_t size = size_argument(size_given, "pread");
    const std::uint64_t offset = offset_argument(offset_given, "pread");
    const std::shared_ptr<opened_item> item = open_item();
    const std::size_t count = available(offset, size);
    auto bytes = py::reinterpret_steal<py::bytes>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count)));
    if (!bytes) throw py::error_already_set();
    if (count > 0) {
      char* out = PyBytes_AS_STRING(bytes.ptr());
      const py::gil_scoped_release no_gil;
      item->read(disk, start + offset, out, count);
    }
    return bytes;
  }

 private:
  std::shared_ptr<opened_item> open_item() const {
    std::shared_ptr<opened_item> item = handle->get();
    if (is_closed) throw py::value_error("I/O operation on a closed disk or partition");
    if (!item) throw py::value_error("I/O operation on a disk or partition of a closed item");
    return item;
  }

  std::size_t available(std::uint64_t from, std::uint64_t wanted) const {
    if (from >= length) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, length - from));
  }

  const std::shared_ptr<item_handle> handle;
  const std::size_t disk;
  const std::uint64_t start;
  const std::uint64_t length;
  std::atomic<bool> is_closed{false};
};

py::dict partition_table_dict(const zel_host::partition_table& table) {
  py::list partitions;
  for (const zel_host::partition& part : table.partitions) {
    py::dict entry;
    entry["number"] = part.number;
    entry["first_byte"] = part.first_byte;
    entry["length"] = part.length;
    entry["type"] = text(part.type);
    entry["type_name"] = text(part.type_name);
    entry["name"] = text(part.name);
    entry["guid"] = text(part.guid);
    entry["bootable"] = part.bootable;
    entry["extended"] = part.extended;
    partitions.append(std::move(entry));
  }
  py::list damage;
  for (const std::string& sentence : table.damage) damage.append(text(sentence));
  py::dict out;
  out["kind"] = zel_host::kind_name(table.kind);
  out["id"] = table.id.empty() ? py::object(py::none()) : py::object(text(table.id));
  out["sector_size"] = table.sector_size;
  out["partitions"] = std::move(partitions);
  out["damage"] = std::move(damage);
  return out;
}

// What the image says of itself, under the keys of `zel-vhd info --json`.
void add_image_facts(py::dict& disk, const zel_host::image_facts& image) {
  disk["type"] = image.dynamic ? "dynamic" : "fixed";
  py::dict creator;
  creator["application"] = text(image.creator_application);
  creator["version"] = text(zel_host::major_minor_text(image.creator_version));
  creator["host_os"] = text(zel_host::host_os_text(image.creator_host_os));
  disk["creator"] = std::move(creator);
  disk["uuid"] = text(image.uuid);
  disk["timestamp"] = text(image.time_stamp);
  disk["original_size"] = image.original_size;
  disk["current_size"] = image.current_size;
  py::dict geometry;
  geometry["cylinders"] = image.cylinders;
  geometry["heads"] = image.heads;
  geometry["sectors_per_track"] = image.sectors_per_track;
  disk["geometry"] = std::move(geometry);
  disk["saved_state"] = image.saved_state;
  if (const auto& dynamic = image.dynamic_header) {
    disk["block_size"] = dynamic->block_size;
    disk["table_entries"] = dynamic->table_entries;
    disk["allocated_bytes"] = dynamic->allocated_bytes
                                  ? py::object(py::int_(*dynamic->allocated_bytes))
                                  : py::object(py::none());
  }
}

// What `zel-vhd check` finds in the image, as `zel-vhd info --json` sums it up.
py::dict check_dict(const zel_host::layout_check& check) {
  py::dict out;
  out["corruptions"] = check.corruptions;
  out["leaks"] = check.leaks;
  out["warnings"] = check.warnings;
  out["summary"] = text(zel_host::check_summary(check));
  return out;
}

py::list disk_list(const opened_item& item) {
  py::list disks;
  for (const disk_facts& facts : item.disks()) {
    py::dict disk;
    disk["origin"] = facts.origin ? py::object(py::bytes(*facts.origin)) : py::object(py::none());
    disk["size"] = facts.size;
    disk["native_unit"] = facts.native_unit;
    py::dict image;
    if (facts.image.facts) add_image_facts(image, *facts.image.facts);
    disk["image"] = std::move(image);
    disk["check"] = check_dict(facts.check);
    disk["partition_table"] = partition_table_dict(facts.table);
    disks.append(std::move(disk));
  }
  return disks;
}

// One entry of open_item()'s `sources`: a path as bytes, or (file object, name as bytes,
// size) for a Python file object. One object named twice is one python_file, read
// under one lock.
std::vector<zel_host::image_source> image_sources(const py::list& sources,
                                                  const zel_host::curl_options& web,
                                                  std::vector<bool>* on_files = nullptr) {
  std::vector<zel_host::image_source> images;
  std::map<PyObject*, std::shared_ptr<python_file>> files;
  for (const py::handle source : sources) {
    const bool named = py::isinstance<py::bytes>(source);
    const std::string name = named ? source.cast<std::string>() : std::string();
    // A path names a file of the system, whose holes can be asked for; a URL does not.
    if (on_files != nullptr) on_files->push_back(named && !zel_host::is_url(name));
    if (named) {
      images.push_back(zel_host::named_sources({name}, web).front());
      continue;
    }
    const auto entry = source.cast<py::tuple>();
    const py::object object = entry[0];
    std::shared_ptr<python_file>& file = files[object.ptr()];
    if (!file) {
      file = std::make_shared<python_file>(object, entry[1].cast<std::string>(),
                                           entry[2].cast<std::uint64_t>());
    }
    images.push_back(python_file_source(file));
  }
  return images;
}

struct opened {
  std::shared_ptr<item_handle> handle;
  std::string name;
  py::list disks;
};

opened open_item(const std::string& module_path, const py::list& sources,
                 const zel_host::curl_options& web) {
  std::vector<bool> on_files;
  std::vector<zel_host::image_source> images = image_sources(sources, web, &on_files);
  std::shared_ptr<opened_item> item;
  {
    const py::gil_scoped_release no_gil;
    const auto module = load_shared_module(module_path);
    forget_python_problem();
    item = std::make_shared<opened_item>(module, std::move(images), on_files);
  }
  return {std::make_shared<item_handle>(item), item->item_name(), disk_list(*item)};
}

// `message` with, after it, what a Python file object did when `failure` was the failed
// read of it on this thread: "reading '<BytesIO object, image 1>' failed at byte 0:
// Input/output error (the file object raised ValueError: ...)".
std::string with_python_problem(std::string message,
                                const std::optional<zel_host::read_failure>& failure) {
  if (!failure) return message;
  if (const std::optional<std::string> problem = python_problem_at(*failure)) {
    message += " (" + *problem + ")";
  }
  return message;
}

// Why the module would leave out `source` (an entry as open_item() takes one), from the
// host's look alone: no module, no set. None when it would be accepted.
std::optional<py::str> probe(const py::object& source) {
  py::list one;
  one.append(source);
  const std::vector<zel_host::image_source> images = image_sources(one, {});
  zel_host::image_look look;
  {
    const py::gil_scoped_release no_gil;
    forget_python_problem();
    look = zel_host::look_at_image(images.front());
  }
  if (!look.reason) return std::nullopt;
  return text(with_python_problem(*look.reason, look.failure));
}

void raise_os_error(int error_number, const std::string& message) {
  const py::object error =
      error_number != 0 ? py::reinterpret_borrow<py::object>(PyExc_OSError)(error_number, message)
                        : py::reinterpret_borrow<py::object>(PyExc_OSError)(message);
  PyErr_SetObject(PyExc_OSError, error.ptr());
}

void translate(std::exception_ptr raised) {
  try {
    std::rethrow_exception(raised);
  } catch (const read_error& failed) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(EIO, failed.message);
    error.attr("disk") = failed.disk + 1;
    error.attr("offset") = failed.offset;
    error.attr("reason") = text(failed.reason);
    PyErr_SetObject(PyExc_OSError, error.ptr());
  } catch (const zel_host::images_refused& refused) {
    std::string message = refused.what();
    py::list left_out;
    for (const zel_host::left_out_image& image : refused.images()) {
      left_out.append(py::make_tuple(py::bytes(image.name), text(image.reason)));
      message = with_python_problem(std::move(message), image.failure);
    }
    const py::object type =
        py::reinterpret_borrow<py::object>(refused.read_failed() ? PyExc_OSError : not_vhd_error);
    py::object error = refused.read_failed() ? type(EIO, text(message)) : type(text(message));
    error.attr("left_out") = left_out;
    PyErr_SetObject(type.ptr(), error.ptr());
  } catch (const zel_host::error& failed) {
    raise_os_error(0, failed.what());
  }
}

}  // namespace

}  // namespace zel_python

PYBIND11_MODULE(_zelvhd, module) {
  using namespace zel_python;
  module.doc() = "The native half of zelvhd: see help(zelvhd).";
  not_vhd_error = PyErr_NewExceptionWithDoc(
      "zelvhd.NotVHDError",
      "None of the images, or not all of them, hold a VHD image that the module accepts.\n\n"
      "The message names each file left out and why; `left_out` holds (path as bytes, reason)\n"
      "for each of them.",
      PyExc_ValueError, nullptr);
  if (not_vhd_error == nullptr) throw py::error_already_set();
  module.add_object("NotVHDError", py::handle(not_vhd_error));
  py::register_exception_translator(translate);

  module.attr("__version__") = ZEL_VHD_VERSION;
  module.def("probe", &probe, py::arg("source"));
  module.def("default_module_path", &default_module,
             "The module file found where the zel-vhd tool looks for it.");

  py::class_<item_handle, std::shared_ptr<item_handle>>(module, "ItemHandle")
      .def("close", &item_handle::close)
      .def_property_readonly("closed", [](const item_handle& handle) { return !handle.get(); });

  py::class_<reader>(module, "Reader")
      .def(py::init<std::shared_ptr<item_handle>, std::size_t, std::uint64_t, std::uint64_t>())
      .def_property_readonly("size", &reader::size)
      .def_property_readonly("closed", &reader::closed)
      .def("close", &reader::close)
      .def(
          "readinto",
          [](const reader& from, py::handle buffer, py::handle offset) {
            return from.readinto(buffer, offset, "readinto");
          },
          py::arg("buffer"), py::arg("offset"))
      .def(
          "preadinto",
          [](const reader& from, py::handle buffer, py::handle offset) {
            return from.readinto(buffer, offset, "preadinto");
          },
          py::arg("buffer"), py::arg("offset"))
      .def("pread", &reader::pread, py::arg("size"), py::arg("offset"))
      .def("extents", &reader::extents);

  module.def(
      "open_item",
      [](const std::string& module_path, const py::list& sources, std::vector<std::string> headers,
         std::string ca_file, unsigned timeout) {
        zel_host::curl_options web;
        web.headers = std::move(headers);
        web.ca_file = std::move(ca_file);
        web.timeout_seconds = timeout;
        opened item = open_item(module_path, sources, web);
        return py::make_tuple(item.handle, text(item.name), item.disks);
      },
      py::arg("module_path"), py::arg("sources"), py::arg("headers"), py::arg("ca_file"),
      py::arg("timeout"));
}
