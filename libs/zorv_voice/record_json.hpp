#pragma once
// Records as the JSON that clients receive, written once and straight to
// text: compact, member names in sorted order at every depth, strings with
// the quote, the backslash and control characters escaped and everything
// else as UTF-8. The bytes equal what the envelope makes of to_json() (which
// keeps declaration order) when it reads that text and writes it again, so
// these texts can go into a response without being parsed. The writers are
// made from the records' field descriptions (records.hpp).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_voice/records.hpp"

namespace zorv_voice {

// Appends the JSON object of the record to out. The sid is written as the
// record carries it.
void append_sorted_json(std::string& out, const Topic& topic);
void append_sorted_json(std::string& out, const Folder& folder);

// The JSON object of one record, and the JSON array of a list of them.
std::string sorted_json(const Topic& topic);
std::string sorted_json(const Folder& folder);
std::string sorted_json(const std::vector<Topic>& topics);
std::string sorted_json(const std::vector<Folder>& folders);

// Appends text as a JSON string. Text that is not valid UTF-8 has its bad
// bytes replaced by U+FFFD, as the envelope writer does.
void append_json_string(std::string& out, std::string_view text);

// Spare capacity json_array leaves after the array, so that an answer
// wrapped around it (the JSON-RPC envelope) can be written in place instead
// of copying a large array again.
inline constexpr std::size_t kWrapRoom = 256;

// Joins finished JSON texts into one JSON array, sized once (with
// kWrapRoom to spare).
std::string json_array(const std::vector<std::string_view>& items);

}  // namespace zorv_voice
