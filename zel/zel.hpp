// zel host interfaces: everything a host needs to load and drive a zel module.
#ifndef ZEL_ZEL_HPP
#define ZEL_ZEL_HPP

#include "zel/destroyable.hpp"
#include "zel/enumerator.hpp"
#include "zel/item.hpp"
#include "zel/log_sink.hpp"
#include "zel/module.hpp"
#include "zel/open_info.hpp"
#include "zel/rwb.hpp"

#endif  // ZEL_ZEL_HPP
