// WireJson: proto3 JSON written straight from a record's wire encoding, by a plan made once per record type
// from its descriptor. It gives the text that protobuf's own printer gives with the options of the REST and
// event forms (compact, zero values left out, enumerations by name, 64-bit integers quoted; schema names or
// lowerCamelCase names), byte for byte: members in wire order (so in field-number order for records this
// process encoded), the printer's number forms (float fields in their shortest form, number_form.h) and
// string escaping, Timestamp and Duration texts; but an entry of a map of records that comes without its
// value record is written as null (the printer leaves it out, or writes {} for it from the parsed record). The printer
// itself resolves the record's type on every call and re-encodes the record; this does neither.
//
// What it does not take on it leaves to the printer: Write answers false for records that hold a
// well-known type other than Timestamp, Duration and Empty, bytes, groups, map keys other than strings,
// invalid UTF-8, a Timestamp or Duration out of range, or nesting deeper than 64. Callers then use
// protobuf's printer (json_forms.h does).
//
// It carries the event road: with protobuf's printer alone the publisher delivers less than half the events
// per second to 10 subscribers (bench/json_printer_compare.sh).
//
// Thread-safe: plans are made under a lock on first use and never change afterwards.
#ifndef YV_PLATFORM_CORE_JSON_WIRE_JSON_H_
#define YV_PLATFORM_CORE_JSON_WIRE_JSON_H_

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace yv::json {

enum class JsonNames {
  kLowerCamel,  // the fields' json_name: the event form
  kSchema,      // the fields' names as the schema writes them: the REST form
};

// Appends the JSON of `encoded` (the wire encoding of a record of `type`) to `out` and answers true; answers
// false, leaving `out` as it was, for what it leaves to protobuf's printer (see above) and for bytes that
// do not decode.
bool WriteWireJson(const google::protobuf::Descriptor* type, std::string_view encoded, JsonNames names,
                   std::string* out);

// The same text a piece at a time, for a text too large to be held whole (a long backtest's stored result):
// the pieces in order are WriteWireJson's text byte for byte. Where WriteWireJson answers false this fails
// instead: in the first piece for a type that can hold anything the writer leaves to the printer (a field
// of such a kind, or a record that can hold itself), whatever the record holds; later only at a value that
// cannot be written (bytes that do not decode, a string that is not UTF-8, a time out of range, nesting too
// deep), when the pieces before it are of no use (a caller that sent them can only cut its answer off).
// Thread-compatible; `encoded` must outlive the writer.
class WireJsonPieces {
 public:
  WireJsonPieces(const google::protobuf::Descriptor* type, std::string_view encoded, JsonNames names);
  ~WireJsonPieces();
  WireJsonPieces(const WireJsonPieces&) = delete;
  WireJsonPieces& operator=(const WireJsonPieces&) = delete;

  enum class Step {
    kMore,    // the text goes on
    kDone,    // the text ended with this piece
    kFailed,  // left to the printer (or bytes that do not decode); the text written is not to be used
  };
  // Appends the next piece to `out`: at least `limit` bytes (stopping at the first end of a value after
  // them) unless the text ends first. After kDone or kFailed every call answers the same and writes nothing.
  Step Next(size_t limit, std::string* out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace yv::json

#endif  // YV_PLATFORM_CORE_JSON_WIRE_JSON_H_
