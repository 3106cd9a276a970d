/*
 * Maps each of the eight predefined type ids to its kind; builtinKind writes *kind only on a
 * match, and any other id, user ids from 65 up included, returns false.
 */
#include "gob/wire.h"

namespace kestrum::gob {

bool builtinKind(int64_t id, Kind* kind) {
  switch (id) {
  case kBoolId:
    *kind = Kind::Bool;
    return true;
  case kIntId:
    *kind = Kind::Int;
    return true;
  case kUintId:
    *kind = Kind::Uint;
    return true;
  case kFloatId:
    *kind = Kind::Float;
    return true;
  case kBytesId:
    *kind = Kind::Bytes;
    return true;
  case kStringId:
    *kind = Kind::String;
    return true;
  case kComplexId:
    *kind = Kind::Complex;
    return true;
  case kInterfaceId:
    *kind = Kind::Interface;
    return true;
  default:
    return false;
  }
}

} // namespace kestrum::gob
