// protobuf's map_field.h for the ThreadSanitizer build (YV_TSAN), found before the system's header.
//
// Under -fsanitize=thread the system header gives MapFieldBase two more members (counters that make a map
// read while another thread changes the map a race on the counters) than the installed libprotobuf was built
// with. Code built with them and the library would disagree on the layout of every message with a map field:
// the library's arena clean-up, reflection and parser would read such a message's maps at other offsets than
// our code writes them. This header reads the system's map_field.h with the sanitizer's macro hidden, so our
// code lays maps out as the library does. Only that header's own text is read so: the headers it includes are
// read before, with the macro in place, so the standard library (shared_ptr's release), abseil's annotations
// and every other header still see ThreadSanitizer, and our code stays instrumented. What the counters added
// is gone, as in the library: a map read racing a write is reported where the two touch the same memory (the
// element count, a bucket, a resize), not at every pair of accesses.
#ifndef YV_CMAKE_TSAN_GOOGLE_PROTOBUF_MAP_FIELD_H_
#define YV_CMAKE_TSAN_GOOGLE_PROTOBUF_MAP_FIELD_H_

// What the system's map_field.h includes: read first, with the macro in place.
#include <atomic>
#include <functional>

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_message_reflection.h>
#include <google/protobuf/generated_message_util.h>
#include <google/protobuf/map_entry.h>
#include <google/protobuf/map_field_lite.h>
#include <google/protobuf/map_type_handler.h>
#include <google/protobuf/message.h>
#include <google/protobuf/port.h>
#include <google/protobuf/repeated_field.h>
#include <google/protobuf/stubs/mutex.h>
#include <google/protobuf/unknown_field_set.h>

// The list above and the macros below are those of protobuf 3.21; another version needs a fresh look.
#if GOOGLE_PROTOBUF_VERSION / 1000 != 3021
#error "the ThreadSanitizer build's map_field.h was written for protobuf 3.21"
#endif

#pragma push_macro("__SANITIZE_THREAD__")
#pragma push_macro("THREAD_SANITIZER")
#undef __SANITIZE_THREAD__
#undef THREAD_SANITIZER
#include_next <google/protobuf/map_field.h>
#pragma pop_macro("THREAD_SANITIZER")
#pragma pop_macro("__SANITIZE_THREAD__")

#endif  // YV_CMAKE_TSAN_GOOGLE_PROTOBUF_MAP_FIELD_H_
