#include "core/menu.hpp"

#include <algorithm>
#include <future>
#include <utility>

#include <utf8proc.h>

#include "core/finder.hpp"
#include "core/rules/within.hpp"

namespace tarnwick::finder {
namespace {

// Lower case as the platform's string lowercasing sees it, code point by code point,
// so that, say, a Kelvin sign in "MAR\u212ADOWN" still reads as "markdown". Bytes that
// are not UTF-8 are lowered as ASCII.
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t code_point = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(p, left, &code_point);
    if (used <= 0) {
      const char c = static_cast<char>(*p);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(code_point), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
    p += used;
    left -= used;
  }
  return out;
}

// Asks the worker whether `path` is a vault and waits for the answer at most
// kFolderAnswerWait. A worker that is gone, says no, or answers late counts as no;
// a late answer lands in a promise whose future is gone and is dropped.
bool worker_says_vault(const RequestSender& sender, const std::string& path) {
  std::promise<bool> reply;
  std::future<bool> answer = reply.get_future();
  if (!sender.try_send(Request::Folder{path, std::move(reply)})) return false;
  if (answer.wait_for(kFolderAnswerWait) != std::future_status::ready) return false;
  try {
    return answer.get();
  } catch (const std::future_error&) {  // the worker dropped the question unanswered
    return false;
  }
}

}  // namespace

bool is_markdown(const FileItem& item) {
  if (item.has_directory_path || !item.extension || item.extension->empty()) return false;
  const std::string extension = lower_case(*item.extension);
  return extension == "md" || extension == "markdown";
}

std::optional<Menu> menu(Host& host, const RootsList& roots, const RequestSender& sender, MenuKind kind) {
  if (kind != MenuKind::ContextualMenuForItems) return std::nullopt;
  const std::optional<std::vector<FileItem>> selection = host.selected_items();
  if (!selection || selection->empty()) return std::nullopt;

  Menu result;
  if (std::all_of(selection->begin(), selection->end(), is_markdown)) add_item(host, result, kOpenMarkdownSelector);

  if (selection->size() == 1) {
    const FileItem& item = selection->front();
    if (!item.path) return std::nullopt;
    const std::string& path = *item.path;
    // The roots' lock is not held while the worker is asked.
    if (item.has_directory_path && (roots.is_root(path) || worker_says_vault(sender, path))) {
      add_item(host, result, kOpenFolderSelector);
    }
  }

  if (result.items.empty()) return std::nullopt;
  return result;
}

void add_item(Host& host, Menu& menu, std::string_view selector) {
  menu.items.push_back(MenuItem{
      .title = text(host, "chrome:fileManager.openWith", "Open with TarnWick"),
      .action = std::string(selector),
      .application_icon_image = true,
  });
}

void open_markdown(Host& host) {
  const auto selection = host.selected_items();
  if (!selection) return;
  // Not filtered again: the selection may have changed since the menu was built,
  // and the application decides what it can open.
  for (const FileItem& item : *selection) {
    if (item.path) open_link(host, kOpenFileAction, *item.path);
  }
}

void open_folder(Host& host) {
  const auto selection = host.selected_items();
  if (!selection || selection->empty() || !selection->front().path) return;
  open_link(host, kOpenFolderAction, *selection->front().path);
}

void open_link(Host& host, std::string_view action, std::string_view path) {
  host.open_url(open_link_url(action, path));
}

}  // namespace tarnwick::finder
