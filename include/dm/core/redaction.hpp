#pragma once
// Keeping secrets out of every text the tool writes: log lines, console lines, stored error texts.
//
// Two kinds of text are hidden: the secrets the process was given (application secrets, the
// controller's access identifier, the tokens it obtained), registered where they are read; and anything
// shaped like a credential whatever its origin: "Bearer <token>", a JSON Web Token, a
// "client_secret=<value>" form field. An error message that quotes a request's Authorization header is
// cleaned even though its token was never registered.
#include <string>
#include <string_view>

#include "dm/core/export.hpp"

namespace dm {

/// The mark that stands in for a hidden secret.
inline constexpr std::string_view REDACTED = "***";

/// Adds `secret` to the process's secrets (an empty one is ignored). Thread-safe.
DM_API void registerSecret(std::string_view secret);

/// `text` with every registered secret and every credential-shaped text replaced by REDACTED (a bearer
/// token keeps its "Bearer " word, a form field its name). Thread-safe; never throws for lack of a match.
DM_API std::string redact(std::string_view text);

}  // namespace dm
