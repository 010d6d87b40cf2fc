/*
 * Finds a request's field by name and cuts a target down to its path, both by handing out views
 * rather than copies.
 */
#include "net/http.hpp"
#include "common/ascii.hpp"

namespace brenvik::net {
namespace {

using ascii::iequals;

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string_view target_path(std::string_view target) {
  if (const auto query = target.find('?'); query != std::string_view::npos) {
    target = target.substr(0, query);
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (ascii::istarts_with(target, scheme)) {
      const auto rest = target.substr(scheme.size());
      const auto slash = rest.find('/');
      return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
  }
  return target;
}

}  // namespace brenvik::net
