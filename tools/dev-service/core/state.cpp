/*
 * Holds the run's vaults, badges and sessions and answers lookups on them, beside the checks that
 * the input must pass first. A vault list goes through validate_vaults before set_vaults installs
 * it, and the pairs from parse_badge_state are in the form that set_badge takes. Badge paths are
 * stripped of trailing slashes on both storing and lookup, so "/a/b/" and "/a/b" name one entry.
 * Lookups hand out pointers into the containers: one to a vault is good until the next set_vaults,
 * one to a client identifier until forget_sessions.
 */
#include "state.hpp"

#include <set>

#include <boost/json/value.hpp>

#include "protocol/json_reader.hpp"

namespace tarnwick::devservice {

std::string_view to_text(Badge badge) { return badge == Badge::Conflict ? "conflict" : "unsaved"; }

std::optional<Badge> badge_from_text(std::string_view text) {
  if (text == "conflict") return Badge::Conflict;
  if (text == "unsaved") return Badge::Unsaved;
  return std::nullopt;
}

std::string strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

bool path_within(std::string_view root, std::string_view path) {
  const std::string r = strip_trailing_slashes(root);
  const std::string p = strip_trailing_slashes(path);
  // The root "/" needs its own case: the test below would look for a second slash at index 1 and
  // so turn down "/a".
  if (r == "/") return p.starts_with('/');
  // The character right after the root has to be a slash. With root "/a/b", "/a/b/c" has one at
  // index 4 and is inside, while "/a/bc" has 'c' there and is not.
  return p == r || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/');
}

Expected<void, std::string> validate_vaults(const std::vector<VaultSpec>& vaults) {
  std::set<std::string_view> ids;
  for (const VaultSpec& vault : vaults) {
    if (vault.id.empty()) return Unexpected{std::string("a vault has an empty id")};
    // Only identifiers have to differ; two vaults may share a root.
    if (!ids.insert(vault.id).second) return Unexpected{"vault id \"" + vault.id + "\" is given twice"};
    if (!vault.root.starts_with('/')) {
      return Unexpected{"the root of vault \"" + vault.id + "\" is not an absolute path: \"" + vault.root + "\""};
    }
  }
  return {};
}

Expected<std::vector<std::pair<std::string, std::optional<Badge>>>, std::string> parse_badge_state(
    std::string_view text) {
  auto value = protocol::read_json(text, protocol::Duplicates::Reject);
  if (!value) return Unexpected{"not JSON: " + value.error()};
  if (!value->is_object()) return Unexpected{std::string("expected an object mapping paths to badges")};
  std::vector<std::pair<std::string, std::optional<Badge>>> badges;
  for (const auto& member : value->as_object()) {
    const std::string path(member.key());
    if (member.value().is_null()) {
      // A null stays in the result as an entry without a badge, so a caller passing it to
      // set_badge clears that path.
      badges.emplace_back(path, std::nullopt);
      continue;
    }
    // A value that is not a string gives a null `name`, so a number and an unknown word end in the
    // same error.
    const auto* name = member.value().if_string();
    const auto badge = name ? badge_from_text(*name) : std::nullopt;
    if (!badge) return Unexpected{"the badge of \"" + path + "\" is not \"conflict\", \"unsaved\" or null"};
    badges.emplace_back(path, badge);
  }
  return badges;
}

// generation_ reads the member nonce_, not the parameter, which has been moved from by then. This
// relies on nonce_ being declared before generation_.
State::State(std::string nonce) : nonce_(std::move(nonce)), generation_("gen-" + nonce_) {}

// Builds the new list while vaults_ still holds the old one, since both the reuse of identifiers
// and the list of ended ones come from comparing the two.
std::vector<std::string> State::set_vaults(const std::vector<VaultSpec>& vaults) {
  std::vector<OpenVault> next;
  next.reserve(vaults.size());
  for (const VaultSpec& spec : vaults) {
    const std::string root = strip_trailing_slashes(spec.root);
    std::string instance_id;
    for (const OpenVault& open : vaults_) {
      if (open.id == spec.id && open.root == root) instance_id = open.instance_id;
    }
    if (instance_id.empty()) {
      // The count outlives the vault, as try_emplace leaves an existing one alone. Vault "v" first
      // opens as "v-1"; after closing or moving it comes back as "v-2", never as "v-1" again.
      auto [it, inserted] = openings_.try_emplace(spec.id, 0);
      instance_id = spec.id + "-" + std::to_string(++it->second);
    }
    next.push_back(OpenVault{spec.id, root, std::move(instance_id)});
  }
  std::vector<std::string> ended;
  for (const OpenVault& old : vaults_) {
    bool kept = false;
    for (const OpenVault& now : next) kept = kept || now.instance_id == old.instance_id;
    // A moved vault lands here too: its entry in `next` carries a new identifier, so the old one
    // matches nothing.
    if (!kept) ended.push_back(old.instance_id);
  }
  vaults_ = std::move(next);
  return ended;
}

const OpenVault* State::vault_containing(std::string_view path) const {
  const OpenVault* best = nullptr;
  for (const OpenVault& vault : vaults_) {
    // Roots that hold the same path nest, so the longer text is the deeper root: for "/a/b/c",
    // "/a/b" (4) beats "/a" (2). On equal roots the vault listed first wins.
    if (path_within(vault.root, path) && (best == nullptr || vault.root.size() > best->root.size())) best = &vault;
  }
  return best;
}

const OpenVault* State::vault_by_instance(std::string_view instance_id) const {
  for (const OpenVault& vault : vaults_) {
    if (vault.instance_id == instance_id) return &vault;
  }
  return nullptr;
}

bool State::is_vault_root(std::string_view path) const {
  const std::string stripped = strip_trailing_slashes(path);
  for (const OpenVault& vault : vaults_) {
    if (vault.root == stripped) return true;
  }
  return false;
}

std::optional<Badge> State::badge(std::string_view path) const {
  const auto it = badges_.find(strip_trailing_slashes(path));
  return it == badges_.end() ? std::nullopt : std::optional<Badge>(it->second);
}

std::optional<Badge> State::set_badge(std::string_view path, std::optional<Badge> badge) {
  const std::string key = strip_trailing_slashes(path);
  std::optional<Badge> before;
  if (const auto it = badges_.find(key); it != badges_.end()) {
    before = it->second;
    // The old entry has to go even when a new badge follows, because emplace does not overwrite an
    // existing key.
    badges_.erase(it);
  }
  if (badge) badges_.emplace(key, *badge);
  return before;
}

std::string State::open_session(std::string client_id) {
  // The counter is not reset by forget_sessions, so an identifier handed out earlier in the run is
  // not given to a later client.
  std::string id = "session-" + nonce_ + "-" + std::to_string(++sessions_opened_);
  sessions_.insert_or_assign(id, std::move(client_id));
  return id;
}

const std::string* State::session_client(std::string_view session_id) const {
  const auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::size_t State::forget_sessions() {
  const std::size_t count = sessions_.size();
  sessions_.clear();
  return count;
}

}  // namespace tarnwick::devservice
