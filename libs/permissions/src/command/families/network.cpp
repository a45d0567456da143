// The network-tool family: download clients, remote shells and file transfers, rsync and network
// diagnostics.

#include "zephalt/permissions/network.hpp"
#include "support.hpp"

namespace zephalt::permissions::command {
using namespace family_support;
namespace {

// clang-format off
constexpr std::string_view kDownload[] = {"curl",      "wget",     "http",        "xh",
                                           "iwr",       "irm",      "https",       "fetch",
                                           "httpie",    "aria2c",   "certutil",    "bitsadmin",
                                           "lwp-request", "invoke-webrequest", "invoke-restmethod",
                                           "start-bitstransfer"};
// remote_connection gives each of these the same scopes whatever its arguments say; only the hosts
// and files named among the words are looked at one by one.
constexpr std::string_view kRemote[] = {"nc",    "ssh",    "scp",    "ftp",    "rsh",    "sftp",         "mosh",
                                         "ncat",  "pscp",   "socat",  "plink",  "psftp",  "mstsc",        "telnet",
                                         "netcat", "rlogin", "rclone", "new-pssession", "enter-pssession"};
constexpr std::string_view kDiagnostics[] = {"dig",      "tnc",      "mtr",      "ping",           "host",
                                              "whois",    "tracert",  "nslookup", "pathping",       "traceroute",
                                              "test-connection", "resolve-dnsname", "test-netconnection"};
// clang-format on

constexpr std::string_view kCredentials = "The request sends credentials.";
constexpr std::string_view kRsyncDelete = "rsync --delete removes files at the destination.";
constexpr std::string_view kRequestFile = "reads its requests from a file";
constexpr std::string_view kRemoteShell = "chooses the remote shell to run";
constexpr std::string_view kWgetCommands = "runs wget settings commands that can change what it writes";
constexpr std::string_view kCertutilDownload = "uses certutil to download files";
constexpr std::string_view kCertutilDecode = "uses certutil to decode files";

// The options with which a curl or wget request still only reads a page: quiet output, following
// redirects, a HEAD request, compression and an output file. Any other option (a proxy, a
// different address for the host, a configuration file ...) can send the request elsewhere, so
// the host no longer tells where it goes.
// clang-format off
constexpr std::string_view kCurlPlain[] = {"-s", "--silent", "-S", "--show-error", "-L", "--location", "-I",
                                            "--head", "--compressed", "-o", "--output", "-O", "--remote-name"};
// clang-format on
constexpr std::string_view kCurlPlainLetters = "sSLIO";
// Matched as whole words with their case kept. Unlike curl, wget gets no cluster handling in
// plain_read_options, so -q -O FILE is plain while -qO FILE is not.
constexpr std::string_view kWgetPlain[] = {"-q", "--quiet", "-nv", "--no-verbose", "-O", "--output-document"};

// Tells whether the host alone shows where a request goes. Each word must be a listed option, the
// file of an output option, a URL or, when no word has ://, something shaped like a bare host. The
// first word outside these ends the scan with false, and download_client then widens the network
// scope.
bool plain_read_options(std::string_view program, Words words) {
  bool has_url = std::any_of(words.begin(), words.end(), [](const ShellWord& w) { return contains(w.text, "://"); });
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (!is_dash_option(t)) {
      // Every other word is fetched as well; one that is neither a URL nor a host the fallback
      // judges (curl https://docs.example/ other.example/?q=...) goes somewhere unjudged.
      if (contains(t, "://")) continue;
      // A bare host passes only when no word has ://, because the fallback in download_client
      // judges bare hosts only if it has seen no URL. Next to a URL, such a word would be fetched
      // without being judged, so it falls through to false.
      if (!has_url && contains(t, ".") && !looks_like_path(t)) continue;
      return false;
    }
    if (program == "curl") {
      if (in_list(t, kCurlPlain)) {
        if (t == "-o" || t == "--output") ++i;
        continue;
      }
      if (t.starts_with("--output=")) continue;
      // A cluster such as -sSL or -sLo FILE.
      if (t[1] != '-') {
        // For -sLo this gives sLo. The final o is taken off, s and L are both plain letters, and
        // the next word is skipped as the file. An attached value such as -o/tmp/x has characters
        // outside the plain letters, so it does not pass.
        std::string_view letters = std::string_view(t).substr(1);
        bool takes_file = letters.back() == 'o';
        if (takes_file) letters.remove_suffix(1);
        if (std::all_of(letters.begin(), letters.end(),
                        [](char ch) { return kCurlPlainLetters.find(ch) != std::string_view::npos; })) {
          if (takes_file) ++i;
          continue;
        }
      }
      return false;
    }
    if (in_list(t, kWgetPlain)) {
      if (t == "-O" || t == "--output-document") ++i;
      continue;
    }
    if (t.starts_with("--output-document=")) continue;
    return false;
  }
  return true;
}

// The short options of curl and wget that take a value, and those whose value is a file they
// write. A value may be attached (-o/tmp/x, -sLo/tmp/x) or be the next word.
constexpr std::string_view kCurlValueLetters = "AbcCdDeEFHKmoPQrtTuUwxXyYz";
// Each letter here must also be in kCurlValueLetters, because check_written_files passes over
// letters that take no value before it looks in this list. The same holds for the two wget lists.
constexpr std::string_view kCurlWriteLetters = "oDc";
constexpr std::string_view kWgetValueLetters = "oaOPieBtTwQlADIXRUY";
constexpr std::string_view kWgetWriteLetters = "oaOP";
constexpr std::string_view kCurlWriteLongs[] = {"--cookie-jar", "--trace",   "--trace-ascii",
                                                "--stderr",     "--libcurl", "--etag-save"};
constexpr std::string_view kWgetWriteLongs[] = {"--output-file", "--append-output", "--directory-prefix"};

// Files written through values the older rule does not read: attached short values, and the
// long options above.
void check_written_files(CommandAnalysis& a, bool curl, Words words) {
  // The two programs use the same letters differently, so the tables are picked once for the whole
  // scan: -P names a directory to write to for wget, while for curl it is only a letter with a
  // value.
  const std::string_view value_letters = curl ? kCurlValueLetters : kWgetValueLetters;
  const std::string_view write_letters = curl ? kCurlWriteLetters : kWgetWriteLetters;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view t = words[i].text;
    if (t == "--") break;
    if (t.starts_with("--")) {
      const std::string_view name = long_option_name(t);
      const bool writes = curl ? in_list(name, kCurlWriteLongs) : in_list(name, kWgetWriteLongs);
      if (!writes) continue;
      // A missing value becomes an empty string and a lone dash stands for a standard stream, so
      // neither is checked as a path.
      const std::string_view value = long_option_value(words, i).value_or("");
      if (!value.empty() && value != "-") check_command_path(a, value, PathAccess::Write);
      continue;
    }
    if (!is_dash_option(t)) continue;
    // Walks a cluster up to the first letter that takes a value, since the rest of the word
    // belongs to that letter. In -sLo/tmp/x, s and L take none and o does, so /tmp/x is checked as
    // a write.
    for (std::size_t j = 1; j < t.size(); ++j) {
      if (value_letters.find(t[j]) == std::string_view::npos) continue;
      // The value is attached; a value in the next word is read by the rule below.
      if (j + 1 < t.size() && write_letters.find(t[j]) != std::string_view::npos && t.substr(j + 1) != "-") {
        check_command_path(a, t.substr(j + 1), PathAccess::Write);
      } else if (j + 1 == t.size() && i + 1 < words.size() &&
                 ((curl && t[j] == 'c') || (!curl && (t[j] == 'a' || t[j] == 'P')))) {
        check_command_path(a, words[i + 1].text, PathAccess::Write);
      }
      if (!curl && t[j] == 'e') {
        a.add_scope(Scope::TerminalExecute);
        a.note_opaque(kWgetCommands);
      }
      // Stops before the value is read as more options. In curl -ofact.txt the file is fact.txt;
      // going on would reach the c and report a cookie file named t.txt.
      break;
    }
  }
  if (!curl &&
      std::any_of(words.begin(), words.end(), [](const ShellWord& w) { return w.text.starts_with("--execute"); })) {
    a.add_scope(Scope::TerminalExecute);
    a.note_opaque(kWgetCommands);
  }
}

// Works on lower-cased words, so an entry such as "-t" also stands for curl's upload option -T. A
// true result is passed on with every host that download_client judges.
bool sends(std::string_view program, const std::vector<std::string>& low) {
  bool curl = program == "curl";
  for (std::size_t i = 0; i < low.size(); ++i) {
    const std::string& l = low[i];
    if (l.size() < 2) continue;
    if (curl && l.starts_with("-d")) return true;
    if (l.starts_with("--data") || l.starts_with("--form")) return true;
    if (one_of(l, {"-f", "-t", "-body", "--form", "--json", "-infile", "/upload", "--upload", "--upload-file",
                   "--post-data", "--post-file", "--body-data", "--body-file"})) {
      return true;
    }
    if (one_of(l, {"-x", "--request", "-method", "--method"})) {
      // The method is the next word: -X POST sends, while -X GET does not and the scan goes on.
      // With no word after it, the option decides nothing.
      if (i + 1 < low.size() && !one_of(low[i + 1], {"get", "head", "options"})) return true;
      continue;
    }
    if (l.starts_with("--method=") && !l.ends_with("=get")) return true;
    // Handles a method attached to the letter: -XPOST arrives as -xpost and counts as sending,
    // -XGET as -xget and does not.
    if (curl && l.starts_with("-x") && l.size() > 2 && !l.ends_with("get") && !l.ends_with("head")) return true;
  }
  return false;
}

// Judges every URL first, along with output files, credentials and request files, and looks for
// bare hosts only if no URL turned up. The step at the end may take back a documentation scope, so
// it has to run after all hosts are judged.
void download_client(CommandAnalysis& a, std::string_view program, Words words) {
  std::vector<std::string> low = lowered(words);
  bool sending = sends(program, low);
  bool curl = program == "curl";
  bool plain = (program != "curl" && program != "wget") || plain_read_options(program, words);
  // Taken before anything is judged, so that the last step can tell a documentation scope added by
  // this call from one that was already there and must stay.
  bool had_docs = a.has_scope(Scope::NetworkDocs);
  bool judged_remote = false;
  auto judge_url = [&](std::string_view text) {
    if (check_url_argument(a, text, sending)) judged_remote = true;
  };

  // Compares the original word, because in lower case -T, which uploads a file, looks the same as
  // curl's -t.
  if (curl && std::any_of(words.begin(), words.end(), [](const ShellWord& w) { return w.text == "-T"; })) {
    a.add_scope(Scope::NetworkOther);
  }
  bool url_seen = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    const std::string& l = low[i];
    bool has_next = i + 1 < words.size();
    if (contains(t, "://")) {
      judge_url(t);
      url_seen = true;
      continue;
    }
    if (l == "-uri" && has_next) {
      // The value is judged even when it has no ://, which the test above relies on.
      judge_url(words[i + 1].text);
      url_seen = true;
      continue;
    }
    // A short-option cluster that ends in curl's -o or wget's -O (-sLo FILE, -qO FILE) also
    // takes the next word as the output file.
    bool output_cluster = t.size() > 2 && t[0] == '-' && t[1] != '-' &&
                          ((curl && t.back() == 'o') || (program == "wget" && t.back() == 'O'));
    // For curl -d is a request body, so only the other programs have it read as an output option,
    // and curl's -D is matched with its case kept.
    bool output = one_of(l, {"-o", "--output", "-outfile", "--output-document", "--dump-header"}) ||
                  (!curl && l == "-d") || (curl && t == "-D") || output_cluster;
    if (output && has_next && words[i + 1].text != "-") {
      check_command_path(a, words[i + 1].text, PathAccess::Write);
    }
    for (std::string_view joined : {"--output=", "--output-document=", "--dump-header="}) {
      // The value is cut from the original word, since lower-casing would change the path. The cut
      // comes before the prefix test, so its start is limited to the word's length: substr throws
      // when it starts past the end, and a short word now just gives an empty value.
      std::string_view value = std::string_view(t).substr(std::min(t.size(), joined.size()));
      if (l.starts_with(joined) && !value.empty() && value != "-") check_command_path(a, value, PathAccess::Write);
    }
    if ((program == "wget" && l == "-i") || (curl && t == "-K") || l == "--config" || l == "--input-file") {
      a.note_opaque(kRequestFile);
    }
    if (has_next && one_of(l, {"-u", "--user", "-credential"})) {
      a.add_scope(Scope::CredentialsAccess);
      a.add_reason(kCredentials);
    }
    if (has_next && one_of(l, {"-h", "--header", "--oauth2-bearer"})) {
      // A header counts as a credential only if its text names one: "Authorization: Bearer x"
      // does, "Accept: text/html" does not.
      std::string v = ascii_lower(words[i + 1].text);
      if (contains(v, "authorization") || contains(v, "token") || contains(v, "api-key") || contains(v, "apikey")) {
        a.add_scope(Scope::CredentialsAccess);
        a.add_reason(kCredentials);
      }
    }
  }
  if (program == "curl" || program == "wget") check_written_files(a, curl, words);
  // wget saves what it fetches to a file by default, so it can write without any path being named.
  if (program == "wget" && !any_in(low, {"--output-document", "--spider", "-o", "-q"})) {
    a.add_scope(Scope::FilesystemWrite);
  }
  if (program == "bitsadmin" || program == "start-bitstransfer") {
    a.add_scope(Scope::NetworkOther);
    a.add_scope(Scope::FilesystemWrite);
  }
  if (program == "certutil") {
    if (any_in(low, {"-urlcache", "/urlcache", "-verifyctl", "/verifyctl"})) {
      a.add_scope(Scope::NetworkOther);
      a.add_scope(Scope::FilesystemWrite);
      a.note_opaque(kCertutilDownload);
    } else if (any_in(low, {"-decode", "/decode", "-decodehex", "/decodehex"})) {
      a.add_scope(Scope::FilesystemWrite);
      a.note_opaque(kCertutilDecode);
    } else {
      a.add_scope(Scope::TerminalExecute);
      a.add_scope(Scope::CredentialsAccess);
    }
    // Leaves before the bare-host search, which could otherwise take a certificate or output file
    // name with a dot for a host.
    return;
  }
  if (!url_seen) {
    for (const auto& w : words) {
      if (!is_positional_word(w.text) || !contains(w.text, ".") || looks_like_path(w.text)) continue;
      std::string_view part = w.text;
      // Keeps the part before the first slash, so example.com/a gives example.com. Without a
      // slash, find returns npos and the whole word stays.
      part = part.substr(0, part.find('/'));
      if (auto host = normalize_host(part)) {
        // The host is read here before the next line moves it away. A local host does not set
        // judged_remote, so unusual options alone do not add the wider network scope to it.
        if (!is_local_host(*host)) judged_remote = true;
        classify_host(a, std::move(*host), sending);
        url_seen = true;
      }
    }
    // No destination could be read from the words, so the request gets the general network scope.
    if (!url_seen) a.add_scope(Scope::NetworkOther);
  }
  if (!plain && judged_remote) {
    // Other options may redirect the request, so a documentation scope earned from the host is
    // withdrawn and the general one takes its place.
    if (!had_docs) std::erase(a.scopes, Scope::NetworkDocs);
    a.add_scope(Scope::NetworkOther);
  }
}

void remote_connection(CommandAnalysis& a, std::string_view program, Words words) {
  a.add_scope(Scope::TerminalExecute);
  a.add_scope(Scope::NetworkOther);
  a.add_scope(Scope::CloudModify);
  a.add_reason_owned(backticked(program, "` connects to another machine."));
  for (const auto& w : words) {
    if (!is_positional_word(w.text)) continue;
    // Matches user@host and host:path. A colon alone is not enough when the word looks like an
    // absolute path.
    if (contains(w.text, "@") || (contains(w.text, ":") && !looks_absolute(w.text))) {
      check_remote_target(a, w.text);
    } else if (program == "scp" || program == "pscp") {
      // Sources and destination are not told apart, so each local operand of a copy is checked as
      // a write.
      check_command_path(a, w.text, PathAccess::Write);
    }
  }
}

// The write scope is given even to a purely local copy; the network scope waits for a word that
// names a remote target.
void rsync(CommandAnalysis& a, Words words) {
  a.add_scope(Scope::FilesystemWrite);
  for (const auto& w : words) {
    if (!is_positional_word(w.text)) continue;
    if (contains(w.text, "@") || (contains(w.text, ":") && !looks_absolute(w.text))) {
      check_remote_target(a, w.text);
      a.add_scope(Scope::NetworkOther);
    } else {
      check_command_path(a, w.text, PathAccess::Write);
    }
  }
  std::vector<std::string> low = lowered(words);
  for (const auto& l : low) {
    // The prefix also covers variants such as --delete-after and --delete-excluded. One match is
    // enough, so the loop stops there.
    if (l.starts_with("--delete") || l == "--remove-source-files") {
      a.add_scope(Scope::Destructive);
      a.add_reason(kRsyncDelete);
      break;
    }
  }
  // -e is compared with its case kept, because rsync's -E is a different option that keeps
  // executability.
  bool remote_shell = std::any_of(words.begin(), words.end(), [](const ShellWord& w) { return w.text == "-e"; }) ||
                      std::any_of(low.begin(), low.end(), [](const std::string& l) { return l.starts_with("--rsh"); });
  if (remote_shell) a.note_opaque(kRemoteShell);
}

}  // namespace

// Returns false without touching the analysis when the program is in none of the tables; otherwise
// exactly one branch handles it.
bool check_network_tool(CommandAnalysis& a, std::string_view program, Words words) {
  if (in_names<kDiagnostics>(program)) {
    a.add_scope(Scope::NetworkOther);
    a.add_scope(Scope::TerminalReadOnly);
  } else if (in_names<kRemote>(program)) {
    remote_connection(a, program, words);
  } else if (program == "rsync") {
    rsync(a, words);
  } else if (in_names<kDownload>(program)) {
    download_client(a, program, words);
  } else {
    return false;
  }
  return true;
}

}  // namespace zephalt::permissions::command
