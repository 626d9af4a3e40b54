#pragma once
// One request of the drive client and its sender: the URL of a remote path, the session's
// credentials, the transport, the "{} → {}" record and the judgement of the status.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "webdav/http_client.h"

namespace tolvrane {

class WebDavClient;  // webdav/client.h

// One request of the drive client: a method on a remote path with the session's credentials.
struct DavRequest {
  std::string method;
  std::string path;
  std::vector<std::string> headers;  // beyond the credentials, "Accept" and the User-Agent
  std::string_view body;
  const FileBody* file_body = nullptr;
};

// A request that carries a condition (an "If-..." header) and is answered 412 gets an `http`
// error of status 412: the condition failed.
// Builds the request (URL of the path, Basic credentials), runs it, writes the "{} → {}" record
// for the answer and judges its status: the head of a 2xx answer, or the error of the status
// table, the transport or the sink. Paths with "." or ".." pieces and addresses holding control
// characters are refused before anything is sent.
Result<HttpResponseHead> send_request(const WebDavClient& client, const DavRequest& request, BodySink* sink);
// Other "requête invalide : ..." when the path holds a "." or ".." piece.
Status check_request_path(std::string_view path);

}  // namespace tolvrane
