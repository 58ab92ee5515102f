#include "error.h"

namespace corvidel {

std::string format(std::string_view fmt, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(fmt.size() + 64);
  auto next = values.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '%' && i + 1 < fmt.size()) {
      char v = fmt[i + 1];
      if (v == '%') {
        out += '%';
        ++i;
        continue;
      }
      if ((v == 's' || v == 'v' || v == 'w') && next != values.end()) {
        out.append(next->data(), next->size());
        ++next;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

Error wrap(std::string_view fmt, const Error& inner) {
  return Error::make(format(fmt, {inner.message()}));
}

Error errorf(std::string_view fmt, std::initializer_list<std::string_view> values) {
  return Error::make(format(fmt, values));
}

}  // namespace corvidel
