// The standard C++ types of the communication library's exported surface:
// every function and class the library exports takes and gives these, never
// a framework's own string, list or array classes.
//
//   zc::String       narrow text (UTF-8), the library's string
//   zc::StringList   an ordered list of texts (added at the end, read in order)
//   zc::ByteArray    a growable array of bytes (request and reply data)
//   zc::PtrList<T>   an ordered list of pointers that does not own them;
//                    iterators stay valid while other nodes are added or
//                    removed (queues, path segment lists)
//   zc::TimeStamp    a millisecond time stamp (_ftime64's record): seconds
//                    since 1970 and milliseconds
//   zc::SystemTime   a broken-down date and time (year to milliseconds)
//
// Functions that fill a String or a StringList out-argument replace its
// contents; they never append to what the caller left in it unless their
// comment says so.
#pragma once
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/sync/clock.h"

namespace zc {

using String = std::string;
using StringList = std::vector<std::string>;
using ByteArray = std::vector<uint8_t>;
template <class T>
using PtrList = std::list<T*>;
using TimeStamp = __timeb64;
using SystemTime = SYSTEMTIME;

}  // namespace zc
