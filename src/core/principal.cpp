/*
 * Describes the extension's principal class as data and starts the extension with it. Each method
 * entry pairs a selector with a small body that looks up the Finder behind the instance, unpacks
 * the message argument where it needs one, and forwards the call. The entry point hands the
 * description to the host for registration, once per process, and then enters the extension main
 * routine.
 */
#include "core/principal.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/finder.hpp"
#include "core/menu.hpp"

namespace tarnwick::finder {
namespace {

// The bodies: each converts the message to a call on Finder. A message other than
// init or dealloc that reaches an object whose init has not run does nothing.

MessageResult dealloc_body(const std::shared_ptr<Host>&, Instance& self, const MessageArgument&) {
  Finder::dealloc(self);
  return {};
}

MessageResult init_body(const std::shared_ptr<Host>& host, Instance& self, const MessageArgument&) {
  return Finder::init(host, self);
}

MessageResult open_markdown_body(const std::shared_ptr<Host>& host, Instance& self, const MessageArgument&) {
  if (auto finder = Finder::of(host, self)) finder->open_markdown();
  return {};
}

MessageResult open_folder_body(const std::shared_ptr<Host>& host, Instance& self, const MessageArgument&) {
  if (auto finder = Finder::of(host, self)) finder->open_folder();
  return {};
}

MessageResult menu_body(const std::shared_ptr<Host>& host, Instance& self, const MessageArgument& argument) {
  const auto* kind = std::get_if<MenuKind>(&argument);
  auto finder = Finder::of(host, self);
  // A missing kind or Finder gets an empty optional, the same answer menu() in menu.cpp gives when
  // no item applies.
  if (kind == nullptr || !finder) return std::optional<Menu>();
  return finder->menu(*kind);
}

MessageResult request_badge_body(const std::shared_ptr<Host>& host, Instance& self, const MessageArgument& argument) {
  const auto* url = std::get_if<FileItem>(&argument);
  // get_if yields null when the argument holds another alternative; such a message is dropped.
  if (auto finder = Finder::of(host, self); finder && url != nullptr) finder->request_badge(*url);
  return {};
}

MessageResult end_observing_body(const std::shared_ptr<Host>& host, Instance& self, const MessageArgument& argument) {
  const auto* url = std::get_if<FileItem>(&argument);
  if (auto finder = Finder::of(host, self); finder && url != nullptr) finder->end_observing(*url);
  return {};
}

// Derives the Objective-C type encoding from the shape: the return type, then the receiver "@" and
// the selector ":", then the argument if there is one. MenuForKind gives "@@:Q": an object
// returned, an unsigned 64-bit integer taken.
MethodDescription method(std::string_view selector, MethodShape shape, MethodBody body) {
  const char* types = "";
  switch (shape) {
    case MethodShape::Dealloc: types = "v@:"; break;
    case MethodShape::Init: types = "@@:"; break;
    case MethodShape::Action: types = "v@:@"; break;
    case MethodShape::MenuForKind: types = "@@:Q"; break;
    case MethodShape::UrlCallback: types = "v@:@"; break;
  }
  return MethodDescription{std::string(selector), shape, types, body};
}

ClassDescription describe_principal_class() {
  ClassDescription d;
  d.name = std::string(kPrincipalClassName);
  d.superclass = std::string(kPrincipalSuperclassName);
  // The two open selectors are the constants menu.cpp sets as its items' actions, so both sides
  // change together.
  d.members = {
      method("dealloc", MethodShape::Dealloc, dealloc_body),
      ProtocolDescription{"NSObject"},
      method("init", MethodShape::Init, init_body),
      method(kOpenMarkdownSelector, MethodShape::Action, open_markdown_body),
      method(kOpenFolderSelector, MethodShape::Action, open_folder_body),
      ProtocolDescription{"FIFinderSync"},
      method("menuForMenuKind:", MethodShape::MenuForKind, menu_body),
      method("requestBadgeIdentifierForURL:", MethodShape::UrlCallback, request_badge_body),
      method("endObservingDirectoryAtURL:", MethodShape::UrlCallback, end_observing_body),
  };
  // Size and alignment are taken from the types, so a change to Ivars carries over. In the
  // encodings "?" is an unknown type and "C" an unsigned char.
  d.ivars = {
      IvarDescription{std::string(kIvarsName), sizeof(Ivars), alignof(Ivars), "?"},
      IvarDescription{std::string(kDropFlagName), sizeof(std::uint8_t), alignof(std::uint8_t), "C"},
  };
  return d;
}

}  // namespace

const ClassDescription& principal_class() {
  static const ClassDescription description = describe_principal_class();
  return description;
}

void run(Host& host, int argc, char** argv) {
  static std::once_flag registered;
  std::call_once(registered, [&] {
    // Stands when the result matches no case below. Registered returns from the lambda, so fatal
    // is reached only on failure.
    const char* why = "the registration of TarnWickFinderSync failed";
    switch (host.register_class(principal_class())) {
      case Registration::Registered: return;
      case Registration::NameTaken: why = "a class named TarnWickFinderSync is already registered"; break;
      case Registration::NoSuperclass: why = "the superclass FIFinderSync does not exist"; break;
      case Registration::Refused: why = "the runtime refused a member of TarnWickFinderSync"; break;
    }
    host.fatal(why);
  });

  // The extension main routine gets its own copies, null-terminated as C expects.
  std::vector<std::string> arguments;
  // A null argv gives no arguments whatever argc says; a null entry becomes an empty string, so
  // later arguments keep their positions.
  for (int i = 0; argv != nullptr && i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  std::vector<char*> pointers;
  pointers.reserve(arguments.size() + 1);
  // Pointers are taken only once the last string is in: a growing vector moves its strings, and a
  // short string's characters can move with it. With argc 2 this makes three pointers, the last
  // null, and the count passed on is 2.
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  (void)host.extension_main(static_cast<int>(arguments.size()), pointers.data());
}

}  // namespace tarnwick::finder
