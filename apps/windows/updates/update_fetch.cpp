/*
 * Builds the updater's User-Agent text and adapts the account HTTPS client into the UpdateFetch
 * function the updater calls for every request.
 */
#include "apps/windows/updates/update_fetch.hpp"

namespace teskal::ui::desktop {

std::string updater_user_agent(std::string_view running_version) {
  return "TESKAL-Updater/" + std::string(running_version);
}

UpdateFetch https_update_fetch(account::HttpOptions options) {
  return [options](const FetchRequest& r) -> Result<FetchReply, std::string> {
    // The captured options are copied on each call, so one request's limits never carry over to
    // the next; a failed build or send returns the client's error text as the fetch error.
    auto o = options;
    o.total_limit = r.time_limit;
    o.body_limit = r.body_limit;
    auto client = account::HttpClient::build(o);
    if (!client) return err(std::move(client).error());
    account::HttpRequest request;
    request.url = std::string(r.url);
    request.accept = std::string(r.accept);
    auto response = client->send(request);
    if (!response) return err(std::move(response).error());
    return FetchReply{response->status, response->body_complete, std::string(response->body())};
  };
}

}  // namespace teskal::ui::desktop
