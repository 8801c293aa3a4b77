// Placeholders until the property and report handlers are in.
#include "dav/handlers.h"

namespace orrery {

Status ServePropfind(CalendarStore&, const ServerRequest&, HttpResponse&) {
  return Error::Status(501, "caldav: PROPFIND not implemented yet");
}

Status ServeReport(CalendarStore&, const ServerRequest&, HttpResponse&) {
  return Error::Status(501, "caldav: REPORT not implemented yet");
}

}  // namespace orrery
