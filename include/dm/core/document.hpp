#pragma once
// The dynamic document type (converted YAML, the option map, records handed to the driver) and the
// few meanings the switching logic relies on: truthiness, text rendering, keyed look-up.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "dm/core/errors.hpp"
#include "dm/core/export.hpp"

namespace dm {

/// Insertion order is part of the contract (records keep the key order they were built in).
using Document = nlohmann::ordered_json;

/// False for null, false, 0, 0.0, "", [] and {}; true otherwise.
DM_API bool truthy(const Document& value);

/// The text rendering: True, False, None, integers, floats as 2.0, text as is, lists as ['a', 'b'],
/// maps as {'k': 'v'} (elements inside containers are quoted as 'x').
DM_API std::string toText(const Document& value);

/// toText() turned to lower case ("True" -> "true", None -> "none").
DM_API std::string toLowerText(const Document& value);

/// Member `key` of a map. Throws LookupError naming the key when `doc` is not a map or has no such key.
DM_API const Document& at(const Document& doc, std::string_view key);
DM_API Document& at(Document& doc, std::string_view key);

/// Element `index` of a list; negative counts from the end. Throws LookupError when out of range.
DM_API const Document& at(const Document& doc, long index);

/// Member `key` of a map, or null when absent (or `doc` is not a map). Never throws.
DM_API const Document& get(const Document& doc, std::string_view key);

/// True when `doc` is a map holding `key` (a null value counts as present).
DM_API bool has(const Document& doc, std::string_view key);

/// Splits a resource ID at "/" (the first piece is the empty text before the leading "/").
DM_API std::vector<std::string> splitId(std::string_view id);

/// Piece `index` of a resource ID split at "/"; negative counts from the end.
/// Throws LookupError naming the ID when it has too few pieces.
DM_API std::string idPart(std::string_view id, long index);

/// ASCII lower case.
DM_API std::string toLower(std::string_view text);

/// `text` as it may appear in a message: whole when at most `keep` bytes, otherwise its first `keep` bytes
/// (never half a UTF-8 character) followed by "... (<size> bytes)".
DM_API std::string shortened(std::string_view text, std::size_t keep = 80);

}  // namespace dm
