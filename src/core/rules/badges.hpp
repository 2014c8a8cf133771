#pragma once
// Badge application: a badges query's result becomes Finder badge identifiers, set
// on the main queue.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/rules/host.hpp"

namespace tarnwick::finder {

// Identifiers registered at start; the empty identifier removes an item's badge.
inline constexpr std::string_view kConflictBadge = "conflict";
inline constexpr std::string_view kUnsavedBadge = "unsaved";

// (path, badge identifier) pairs in the order of the result's entries.
using BadgeBatch = std::vector<std::pair<std::string, std::string>>;

// Decodes a badges query's result and hands every entry, as one batch, to
// set_badges: "conflict" and "unsaved" keep their names, no badge becomes "".
// Paths are used as received (not filtered or de-duplicated), except that a path
// that is not one of `asked` but equals one of them in NFC is set on the asked form:
// Finder shows the item under the name it asked about, and the service may answer
// in another normal form. A failed query (nullopt) or a result that does not decode
// changes nothing and dispatches nothing; an empty result still dispatches its
// empty batch. Never blocks.
// Each (path, shown) pair of `also` names an item shown at another path as well (through
// a symbolic link): `shown` gets the identifier the answer gives `path`.
void apply_badges(Host& host, std::optional<boost::json::value> outcome, std::span<const std::string_view> asked = {},
                  std::span<const std::pair<std::string, std::string>> also = {});

// One Host::dispatch_main for the whole batch; on the main queue, sets each pair's
// identifier on its path, in order (so of two pairs for one path the later wins).
// `host` must outlive the work it dispatches to its own main queue.
void set_badges(Host& host, BadgeBatch batch);

}  // namespace tarnwick::finder
