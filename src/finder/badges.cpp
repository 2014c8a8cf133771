/*
 * Decodes a badge outcome into pairs of path and badge identifier and hands them to the host as
 * one batch on its main dispatch; a missing or undecodable outcome changes no badge.
 */
#include "finder/badges.hpp"

#include "protocol/execution.hpp"

namespace tarnwick::finder {
namespace {

std::string identifier_of(const std::optional<protocol::FileManagerBadge>& badge) {
  // An entry without a badge stays in the batch with an empty identifier.
  if (!badge) return {};
  switch (*badge) {
    case protocol::FileManagerBadge::Conflict:
      return kConflictBadge;
    case protocol::FileManagerBadge::Unsaved:
      return kUnsavedBadge;
  }
  return {};
}

}  // namespace

void apply_badges(Host& host, std::optional<boost::json::value> outcome) {
  if (!outcome) return;
  auto decoded = protocol::decode_badges_result(std::move(*outcome));
  if (!decoded) return;
  BadgeBatch batch;
  batch.reserve(decoded->entries.size());
  for (auto& entry : decoded->entries) batch.emplace_back(std::move(entry.path), identifier_of(entry.badge));
  set_badges(host, std::move(batch));
}

void set_badges(Host& host, BadgeBatch batch) {
  // The closure owns the batch but only refers to the host, which must outlive it.
  host.dispatch_main([&host, batch = std::move(batch)] {
    for (const auto& [path, identifier] : batch) host.set_badge_identifier(identifier, path);
  });
}

}  // namespace tarnwick::finder
