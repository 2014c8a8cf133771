/*
 * Turns lines of JSON into calls on the recording host, one after another on the calling thread.
 * run_commands parses each line and passes it to execute, which finds the target through
 * Objects::pick where the operation needs one, acts on it and tells the loop whether to go on. Bad
 * lines and unknown objects are reported and the loop continues, while quit and the end of input
 * both lead to the same shutdown, whose outcome becomes the exit code.
 */
#include <string>
#include <thread>
#include <variant>

#include <boost/json/array.hpp>

#include "commands.hpp"
#include "core/principal.hpp"
#include "modes.hpp"

namespace tarnwick::findersim {
namespace {

namespace json = boost::json;

// Inherits the call operator of each lambda it is built from, so std::visit picks the handler by
// the type the variant holds.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelt out for clang before 17, which deduces no aggregate's template arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An absent menu becomes JSON null and a menu without items an empty array, so a reader of the
// output can tell the two apart.
json::value menu_value(const std::optional<finder::Menu>& menu) {
  if (!menu) return nullptr;
  json::array items;
  for (const finder::MenuItem& item : menu->items) {
    items.push_back(json::object{{"title", item.title}, {"action", item.action}});
  }
  return items;
}

// One command, on the object it names. False once the run should end.
bool execute(Objects& objects, Output& out, const Command& command) {
  RecordingHost& host = objects.host();
  // Reports a failed lookup itself, so a handler that gets nullopt has nothing more to do than
  // carry on.
  auto target = [&]() -> std::optional<std::uint64_t> {
    auto id = objects.pick(command.instance);
    if (!id) {
      report_error(command.instance ? "no object " + std::to_string(*command.instance)
                                    : std::string("no object: send {\"op\":\"init\"} first"));
    }
    return id;
  };

  // The handlers must cover each alternative of the variant and share one return type; an
  // operation added to Command without a handler here does not compile.
  return std::visit(Overloaded{
                        [&](const Init&) {
                          if (auto id = objects.create()) {
                            out.json({{"call", "init"}, {"instance", *id}});
                          } else {
                            report_error("the principal class is not registered");
                          }
                          return true;
                        },
                        [&](const Dealloc&) {
                          if (auto id = target(); id && objects.release(*id))
                            out.json({{"call", "dealloc"}, {"instance", *id}});
                          return true;
                        },
                        [&](const Badge& badge) {
                          if (auto id = target()) host.send(*id, "requestBadgeIdentifierForURL:", badge.url);
                          return true;
                        },
                        [&](const EndObserving& end) {
                          if (auto id = target()) host.send(*id, "endObservingDirectoryAtURL:", end.url);
                          return true;
                        },
                        [&](const Select& select) {
                          // The selection is set on the host and not on one object, so an instance
                          // given with this command has no effect.
                          host.set_selection(select.items);
                          return true;
                        },
                        [&](const ShowMenu& menu) {
                          auto id = target();
                          if (!id) return true;
                          auto result = host.send(*id, "menuForMenuKind:", menu.kind);
                          // get_if yields null when the reply holds another type; that case, no
                          // reply at all and an empty optional all print "items" as null.
                          const auto* returned = result ? std::get_if<std::optional<finder::Menu>>(&*result) : nullptr;
                          out.json({{"call", "menu"}, {"items", menu_value(returned ? *returned : std::nullopt)}});
                          return true;
                        },
                        [&](const Action& action) {
                          // Only the action methods: a selector such as "dealloc" would free the object behind our
                          // back.
                          const finder::MethodDescription* method = finder::principal_class().method(action.selector);
                          // Tested before target() is called, so a wrong selector is what gets
                          // reported even when no object exists.
                          if (method == nullptr || method->shape != finder::MethodShape::Action) {
                            report_error("\"" + action.selector + "\" is not an action of the principal class");
                            return true;
                          }
                          if (auto id = target()) host.send(*id, action.selector);
                          return true;
                        },
                        [&](const Sleep& sleep) {
                          std::this_thread::sleep_for(sleep.duration);
                          return true;
                        },
                        [&](const Quit&) { return false; },
                    },
                    command.op);
}

}  // namespace

int run_commands(Objects& objects, Output& out, std::istream& in) {
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are skipped without an error; "\r" is in the set because getline leaves it on
    // lines that end in CRLF.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto command = parse_command(line);
    if (!command) {
      report_error(command.error());
      continue;
    }
    if (!execute(objects, out, *command)) break;
  }
  // Reached after quit as well as at the end of input, so objects still live are released either
  // way. The nonzero status matters to main, which then exits without tearing down the host.
  if (!objects.release_all(kShutdownLimit)) {
    report_error("the worker threads did not end in time");
    return 1;
  }
  return 0;
}

}  // namespace tarnwick::findersim
