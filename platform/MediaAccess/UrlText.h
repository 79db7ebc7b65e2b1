// UrlText: the form of a download URL or server name that may go into a log line or an error
// text. A mirror that needs a login can only be named as "https://user:password@host/...", so
// every text the library writes shows such a name through UrlForText, never as given.
#ifndef KQ_PLATFORM_MEDIAACCESS_URLTEXT_H_
#define KQ_PLATFORM_MEDIAACCESS_URLTEXT_H_

#include <string>

namespace kqmedia {

// `url` with the user information before its host replaced by "***":
//   "https://user:pw@host:8443/a/b" -> "https://***@host:8443/a/b"
//   "user:pw@host/dir" (an ftp site) -> "***@host/dir"
// The host part runs from after "scheme://" (or from the start) to the first "/", and the user
// information ends at its last "@", so a password holding "@", "?" or "#" goes whole. A text
// without user information, a local path among them, comes back as it is.
std::string UrlForText(const std::string& url);

}  // namespace kqmedia

#endif  // KQ_PLATFORM_MEDIAACCESS_URLTEXT_H_
