// Process entry: configuration, store, protocol layer behind the gate, serve.
#include <cstdio>
#include <string>

#include "base/log.h"
#include "base/memory.h"
#include "base/parallel.h"
#include "config/config.h"
#include "dav/dav.h"
#include "front/connections.h"
#include "front/gate.h"
#include "front/server.h"
#include "store/db/db_backend.h"

int main() {
  using namespace orrery;

  SetAllocatorPolicy();
  // One descriptor per client connection: take all the system allows. A
  // failure leaves the limit as it was, which the server copes with too.
  (void)RaiseDescriptorLimit();

  Result<Config> config = Load("config.yaml");
  if (!config) LogFatal("failed to load config: " + config.error().Message());

  // The one set of threads for parallel work, shared by the store and the
  // protocol layer.
  WorkerPool executor(WorkerPool::DefaultSize());

  const RequestContext startup;
  Result<std::unique_ptr<DBBackend>> backend = NewDBBackend(startup, *config, &executor);
  if (!backend) LogFatal("failed to initialize database backend: " + backend.error().Message());
  DBBackend& store = **backend;

  DavHandler dav(store, "", &executor);
  Gate gate(store, [&dav](const ServerRequest& req, HttpResponse& res) { dav.Serve(req, res); });

  const std::string& address = config->Server.BindAddress;
  const std::string banner = "Starting CalDAV server on " + address + "...\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  ServerOptions options;
  options.maxBodyBytes = config->Server.MaxBodyBytes;
  // The gate judges the header block; the body is read only for a request
  // it let through.
  Status served = ListenAndServe(
      address, [&gate](const ServerRequest& req, HttpResponse& res) { gate.Forward(req, res); }, options,
      [&gate](ServerRequest& req, HttpResponse& res) { return gate.Admit(req, res); });
  if (!served) LogFatal("server failed: " + served.error().Message());
  // Drained: every answer is out; the database pool goes with the store.
  backend->reset();
  return 0;
}
