// UrlText: the form of a download URL or server name that may go into a log line or an error
// text. A mirror that needs a login can only be named as "https://user:password@host/...", so
// every text the library writes shows such a name through UrlForText, never as given.
#ifndef KQ_PLATFORM_MEDIAACCESS_URLTEXT_H_
#define KQ_PLATFORM_MEDIAACCESS_URLTEXT_H_

#pragma GCC visibility push(default)

#include <string>

namespace kqmedia {

// `url` with the user information before its host replaced by "***":
//   "https://user:pw@host:8443/a/b" -> "https://***@host:8443/a/b"
//   "user:pw@host/dir" (an ftp site) -> "***@host/dir"
// The user information runs from after "scheme://" (or from the start) to the last "@" before
// the first "/" that follows an "@", so a password holding "@", ":", "?", "#" or even "/" goes
// whole. The rule errs towards hiding: in a URL without user information but with "@" in its
// path, the text up to that "@" goes too. A local path (starting with "/") and a text without
// "@" come back as they are.
std::string UrlForText(const std::string& url);

}  // namespace kqmedia

#pragma GCC visibility pop

#endif  // KQ_PLATFORM_MEDIAACCESS_URLTEXT_H_
