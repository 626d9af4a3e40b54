// The wire's floor for the pass benchmarks: the same requests as a pass, sent one after another
// by libcurl through one easy handle (so over one kept-alive connection), with nothing else
// around them but what the benchmark asks for (an fsync of each downloaded file before the next
// request). Prints the time of the whole sequence, the connections opened and the statuses.
//
//   bench_curl_floor --user NAME [--body FILE] [--fsync] < requests
//
// One request a line: METHOD <tab> URL [<tab> FILE]. PUT sends FILE; GET writes the body into
// FILE (its folder created when missing) and, with --fsync, syncs it to disk before closing it;
// PROPFIND sends the --body file with "Depth: 1", or "Depth: 0" when the method is written
// PROPFIND0; any other method goes without a body. The token is read from TOLVRANE_TOKEN.

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Request {
  std::string method;
  std::string url;
  std::string file;
};

size_t write_to_fd(char* data, size_t size, size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  size_t n = size * count;
  if (fd < 0) return n;
  for (size_t done = 0; done < n;) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w <= 0) return 0;
    done += static_cast<size_t>(w);
  }
  return n;
}

size_t read_from_file(char* buffer, size_t size, size_t count, void* user) {
  return std::fread(buffer, 1, size * count, static_cast<std::FILE*>(user));
}

int usage() {
  std::cerr << "usage: bench_curl_floor --user NAME [--body FILE] [--fsync] < requests\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string user;
  std::string body_file;
  bool sync_files = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--fsync") {
      sync_files = true;
    } else if ((arg == "--user" || arg == "--body") && i + 1 < argc) {
      (arg == "--user" ? user : body_file) = argv[++i];
    } else {
      return usage();
    }
  }
  const char* token = std::getenv("TOLVRANE_TOKEN");
  if (user.empty() || token == nullptr) return usage();
  std::string body;
  if (!body_file.empty()) {
    std::ifstream in(body_file, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<Request> requests;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream fields(line);
    Request r;
    std::getline(fields, r.method, '\t');
    std::getline(fields, r.url, '\t');
    std::getline(fields, r.file, '\t');
    if (!r.method.empty()) requests.push_back(std::move(r));
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  const std::string credentials = user + ":" + token;
  std::map<long, long> statuses;
  long connections = 0;
  int failures = 0;

  const auto start = std::chrono::steady_clock::now();
  for (const Request& r : requests) {
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_USERPWD, credentials.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    int fd = -1;
    std::FILE* upload = nullptr;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_to_fd);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &fd);
    if (r.method == "PUT") {
      upload = std::fopen(r.file.c_str(), "rb");
      struct stat st {};
      if (upload == nullptr || ::fstat(fileno(upload), &st) != 0) {
        std::cerr << "cannot read " << r.file << "\n";
        return 1;
      }
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_from_file);
      curl_easy_setopt(h, CURLOPT_READDATA, upload);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    } else if (r.method == "PROPFIND" || r.method == "PROPFIND0") {
      headers = curl_slist_append(headers, r.method == "PROPFIND" ? "Depth: 1" : "Depth: 0");
      headers = curl_slist_append(headers, "Content-Type: application/xml; charset=utf-8");
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PROPFIND");
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (r.method == "GET") {
      std::filesystem::path target(r.file);
      std::error_code ec;
      std::filesystem::create_directories(target.parent_path(), ec);
      fd = ::open(r.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        std::cerr << "cannot write " << r.file << "\n";
        return 1;
      }
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    long connects = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    connections += connects;
    curl_slist_free_all(headers);
    if (upload) std::fclose(upload);
    if (fd >= 0) {
      if (sync_files && ::fsync(fd) != 0) failures += 1;
      ::close(fd);
    }
    if (rc != CURLE_OK) {
      std::cerr << r.method << " " << r.url << ": " << curl_easy_strerror(rc) << "\n";
      failures += 1;
    }
    statuses[status] += 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_easy_cleanup(h);

  std::printf("floor: %.3f s requests=%zu connections=%ld statuses=", seconds, requests.size(), connections);
  const char* sep = "";
  for (auto [status, count] : statuses) {
    std::printf("%s%ld:%ld", sep, status, count);
    sep = ",";
  }
  std::printf("\n");
  return failures == 0 ? 0 : 1;
}
