#include "host/session/left_out_reason.hpp"

namespace zel_host {

std::string left_out_reason(zel::rwb& /*image*/) {
  return "it holds no VHD image that the module accepts";
}

}  // namespace zel_host
