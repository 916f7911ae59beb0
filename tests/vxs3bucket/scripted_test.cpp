// Bucket and directory operations against a scripted HTTP server on
// loopback: the exact requests they send (method, target, query, headers,
// body), the replies they accept, the redirects they follow or refuse, the
// retries, the listing pages and tokens, and the input they refuse before
// any request.
#include <map>
#include <set>

#include "harness.h"
#include "vxs3acl.h"
#include "vxtls.h"

namespace {

using bkt::js;
using bkt::Request;
using bkt::ScriptServer;
using std::string;
using std::vector;

// ---- scenario text -----------------------------------------------------------------

using Headers = vector<std::pair<string, string>>;

// Header names, header values and the body pass through js, while the status goes in as a bare
// number. reply(204) therefore yields a status of 204 with an empty headers object. Headers keep
// the order given, and a name given twice is written twice.
string reply(int status, const Headers &headers = {}, const string &body = "") {
    string r = "{\"status\":" + std::to_string(status) + ",\"headers\":{";
    // The comma goes in front of an element instead of behind it, so a list of none, one or many
    // headers stays valid JSON without trimming. route, scenario and tlsOn build their lists the
    // same way.
    for (size_t i = 0; i < headers.size(); ++i)
        r += (i ? "," : "") + js(headers[i].first) + ":" + js(headers[i].second);
    return r + "},\"body\":" + js(body) + "}";
}
// Stands in a reply list where a status would be. The tests that use it expect a transport failure
// from the call, not an HTTP status.
string drop() { return "{\"drop\":true}"; }

// match: JSON members without braces, e.g. "\"method\":\"GET\"".
string route(const string &match, const vector<string> &replies) {
    // The match text is spliced in verbatim, so the caller supplies the quoting and any commas
    // between members. An empty match also drops the joining comma and gives {"replies":[...]},
    // the catch-all form. Replies are consumed in order, and the tests count on the last one being
    // repeated: one 307 answers six requests in the redirect loop test.
    string r = "{" + match + (match.empty() ? "" : ",") + "\"replies\":[";
    for (size_t i = 0; i < replies.size(); ++i) r += (i ? "," : "") + replies[i];
    return r + "]}";
}
// The routes keep their order, and callers list narrow matches ahead of catch-alls. The extra text
// lands directly after the closing bracket of the array, so it must bring its own leading comma,
// as the text from tlsOn does.
string scenario(const vector<string> &routes, const string &extra = "") {
    string s = "{\"routes\":[";
    for (size_t i = 0; i < routes.size(); ++i) s += (i ? "," : "") + routes[i];
    return s + "]" + extra + "}";
}

// Sent with the replies that carry a document, be it a bucket list, a listing page or an error.
const Headers kXml = {{"Content-Type", "application/xml"}};

// Both arguments go in unescaped, so they must not contain XML markup characters. The tests tie
// the two to different results: the code decides which VXS3_E_ status a call returns, and the
// message is what lastError then gives word for word.
string errorDocument(const string &code, const string &message) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" +
           message + "</Message><RequestId>r1</RequestId></Error>";
}

// Names are inserted unescaped. The owner and the creation date are constants, which lets the
// redirect test compare the owner fields without passing them in.
string bucketListDocument(const vector<string> &names) {
    string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListAllMyBucketsResult>"
               "<Owner><ID>owner-id</ID><DisplayName>Owner Name</DisplayName></Owner><Buckets>";
    for (const string &n : names)
        d += "<Bucket><Name>" + n + "</Name><CreationDate>2024-05-01T10:20:30.000Z</CreationDate></Bucket>";
    return d + "</Buckets></ListAllMyBucketsResult>";
}

// A version-2 listing page: keys, common prefixes, and the next token when
// truncated.
string listingDocument(const vector<string> &keys, const vector<string> &prefixes = {},
                       const string &nextToken = "", bool truncated = false) {
    // The bucket name in the page is fixed, whatever bucket the request named.
    string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>bkt</Name>";
    d += string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
    // The token and the truncated flag are independent arguments. That lets a test build a
    // contradictory page, such as one that claims more keys but carries no token.
    if (!nextToken.empty()) d += "<NextContinuationToken>" + nextToken + "</NextContinuationToken>";
    // Every key gets the same date, size, owner and ETag, so tests tell entries apart by key
    // alone. The ETag's quotation marks are written as entities and are part of the value once
    // parsed.
    for (const string &k : keys)
        d += "<Contents><Key>" + k + "</Key><LastModified>2024-05-01T10:20:30.000Z</LastModified>"
             "<ETag>&quot;d41d8cd98f00b204e9800998ecf8427e&quot;</ETag><Size>0</Size>"
             "<StorageClass>STANDARD</StorageClass><Owner><ID>o</ID><DisplayName>O</DisplayName>"
             "</Owner></Contents>";
    for (const string &p : prefixes) d += "<CommonPrefixes><Prefix>" + p + "</Prefix></CommonPrefixes>";
    return d + "</ListBucketResult>";
}

// The query as name -> value (values as sent, still encoded).
std::map<string, string> queryPairs(const string &query) {
    // A map drops the order of the parameters and keeps the last value of a repeated name.
    // Comparing whole maps therefore proves which parameters were sent and that no others were,
    // but not their order.
    std::map<string, string> out;
    size_t start = 0;
    // The empty check keeps an empty query from adding an entry with an empty name. A start equal
    // to the size is allowed: for "a=1&" the second pass begins at 4, takes an empty part and
    // records an empty name, so a stray trailing separator shows up in a comparison.
    while (start <= query.size() && !query.empty()) {
        size_t amp = query.find('&', start);
        string part = query.substr(start, amp == string::npos ? string::npos : amp - start);
        size_t eq = part.find('=');
        // The split is at the first equals sign, so later ones stay in the value. A part without
        // one is stored whole as the name with an empty value, which makes "x" and "x=" look the
        // same here.
        out[part.substr(0, eq)] = eq == string::npos ? "" : part.substr(eq + 1);
        if (amp == string::npos) break;
        start = amp + 1;
    }
    return out;
}

// Adds a shortcut to the shared fixture for connecting to a scripted server with fixed test
// credentials. Tests that need TLS trust call connect directly instead.
class Vxs3BucketScripted : public bkt::Test {
protected:
    // The index picks one of the server's listeners by position, not by port number. The proxy
    // test passes 1, so that a request bypassing the proxy would arrive at a different listener.
    vxs3Connection *connectTo(const ScriptServer &server, int index = 0) {
        return connect(server.endpoint(index), "AKIDEXAMPLE", "secret-for-tests");
    }
};

// ---- the bucket list -----------------------------------------------------------

// Each 307 is followed through a new connection to its Location; the list of
// the last answer is the result.
TEST_F(Vxs3BucketScripted, BucketListFollowsARedirectChain) {
    ScriptServer server;
    // The three listeners are matched by position, and {port1} and {port2} stand for their real
    // port numbers, which are known once the server is running. The second Location has no
    // trailing slash, yet the request it leads to must still have the target "/".
    ASSERT_TRUE(server.start(
        scenario({route("\"port\":0", {reply(307, {{"Location", "http://127.0.0.1:{port1}/"}})}),
                  route("\"port\":1", {reply(307, {{"Location", "http://127.0.0.1:{port2}"}})}),
                  route("\"port\":2", {reply(200, kXml, bucketListDocument({"alpha", "beta"}))})}),
        3));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    wbclientConnection *own = c->httpConnection;
    // The buffer sizes are set by hand before the call so that a change to this connection during
    // the redirects would be noticeable. The receive size is read back at the end of the test.
    ASSERT_EQ(own->wbClientSetBufferLength(own, 1, 0, 65536), VX_OK);
    ASSERT_EQ(own->wbClientSetBufferLength(own, 0, 1, 32768), VX_OK);

    vxs3BucketList *list = nullptr;
    ASSERT_EQ(c->vxs3GetUserBuckets(c, nullptr, &list), VX_OK) << lastError(c);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->buckets, nullptr);
    // The count is asserted, not just expected, because the next lines index the items and would
    // read past a shorter array.
    ASSERT_EQ(list->buckets->count, 2u);
    EXPECT_EQ(bkt::text(static_cast<vxs3Bucket *>(list->buckets->items[0])->name), "alpha");
    EXPECT_EQ(bkt::text(static_cast<vxs3Bucket *>(list->buckets->items[1])->name), "beta");
    EXPECT_EQ(bkt::text(list->ownerId), "owner-id");
    EXPECT_EQ(bkt::text(list->ownerName), "Owner Name");
    // The caller owns the list and gives it back here. The bucket and owner texts are read before
    // this point because they belong to the list.
    vxObjectRelease(list);

    vector<Request> got = server.requests();
    ASSERT_EQ(got.size(), 3u);
    // Requests are recorded in order of arrival, so request i must have reached listener i. For
    // the chain 0, 1, 2 this proves that no hop was skipped or repeated.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[size_t(i)].port, i);
        EXPECT_EQ(got[size_t(i)].method, "GET");
        EXPECT_EQ(got[size_t(i)].target, "/");
        // The Host header must carry the port of the listener that got the request. A header
        // copied over from the first connection would fail at i = 1.
        EXPECT_NE(got[size_t(i)].header("Host").find(std::to_string(server.ports[size_t(i)])),
                  string::npos)
            << got[size_t(i)].header("Host");
        // Searching backwards from position 0 is a prefix test. It shows that the redirected
        // requests are signed too, and not just the first one.
        EXPECT_EQ(got[size_t(i)].header("Authorization").rfind("AWS4-HMAC-SHA256 ", 0), 0u);
    }
    // The connection's own HTTP connection is left as it was.
    EXPECT_EQ(c->httpConnection, own);
    EXPECT_EQ(own->receiveBufferSize, 65536);
}

// Redirects that would leave the service, change the scheme, carry
// credentials or ask for another path are not followed: the operation ends
// with the redirect status and a text saying why; the target hears nothing.
TEST_F(Vxs3BucketScripted, BucketListRefusesRedirectsOffTheService) {
    // Each pair holds a Location and a fragment of the explanation expected for it. The host
    // comparison is by name: localhost is refused although the service itself is reached on
    // loopback as 127.0.0.1. A path and a query share one explanation.
    const vector<std::pair<string, string>> cases = {
        {"http://localhost:{port1}/", "not on the service's domain"},
        {"http://127.0.0.2:{port1}/", "not on the service's domain"},
        {"https://127.0.0.1:{port1}/", "changes the scheme"},
        {"http://127.0.0.1:{port1}/other-bucket", "names a path or query"},
        {"http://127.0.0.1:{port1}/?list-type=2", "names a path or query"},
        {"http://user:pw@127.0.0.1:{port1}/", "user information"},
        {"ftp://127.0.0.1:{port1}/", "not an absolute http or https URL"},
        {"/relative", "not an absolute http or https URL"},
        {"http://127.0.0.1:0/", "port is not valid"},
    };
    for (const auto &[location, why] : cases) {
        SCOPED_TRACE(location);
        // A new server for each case keeps the request count at the end about that case alone.
        ScriptServer server;
        // The second listener would answer with a valid list. If a redirect were followed to it by
        // mistake, the call would return VX_OK and leave a second request, instead of failing for
        // some unrelated reason.
        ASSERT_TRUE(server.start(
            scenario({route("\"port\":0", {reply(307, {{"Location", location}})}),
                      route("\"port\":1", {reply(200, kXml, bucketListDocument({"x"}))})}),
            2));
        vxs3Connection *c = connectTo(server);
        ASSERT_NE(c, nullptr);
        // The value 1 is a marker that is never dereferenced. It shows that a failing call sets
        // the output to null itself, so callers need not clear it beforehand.
        vxs3BucketList *list = reinterpret_cast<vxs3BucketList *>(1);
        EXPECT_EQ(c->vxs3GetUserBuckets(c, nullptr, &list), VXS3_E_TemporaryRedirect);
        EXPECT_EQ(list, nullptr);
        EXPECT_NE(lastError(c).find("was not followed"), string::npos) << lastError(c);
        EXPECT_NE(lastError(c).find(why), string::npos) << lastError(c);
        // Checked for all cases, though just one Location contains a password. Quoting the refused
        // Location in the error text would make that case fail.
        EXPECT_EQ(lastError(c).find("pw"), string::npos) << "no credentials in the text";
        vector<Request> got = server.requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].port, 0);
    }
}

// Returns a scenario fragment that starts with a comma, ready for the extra argument. The numbers
// are listener positions: tlsOn({0, 1}) ends in "ports":[0,1], and listeners not named stay plain
// HTTP. Certificate and key come from the shared test PKI.
string tlsOn(const vector<int> &ports) {
    string list;
    for (int p : ports) list += (list.empty() ? "" : ",") + std::to_string(p);
    const vxtest::Pki &p = vxtest::pki();
    return ",\"tls\":{\"cert\":" + js(p.bothCert) + ",\"key\":" + js(p.bothKey) +
           ",\"ports\":[" + list + "]}";
}

// Over TLS a redirect to another TLS origin of the service is followed; one
// that would give up TLS is not, and the plain target hears nothing.
TEST_F(Vxs3BucketScripted, BucketListRedirectKeepsTls) {
    // Checked first so that a missing certificate is reported as such and not as a failed
    // handshake later on.
    ASSERT_TRUE(vxtest::pki().ok) << "openssl could not make the test certificates";
    {
        ScriptServer server;
        ASSERT_TRUE(server.start(
            scenario({route("\"port\":0", {reply(307, {{"Location", "https://127.0.0.1:{port1}/"}})}),
                      route("\"port\":1", {reply(200, kXml, bucketListDocument({"secure"}))})},
                     tlsOn({0, 1})),
            2));
        // The connection is told to trust the test CA. The hop to the second listener presents the
        // same certificate, so it succeeds only if that trust carries over to the new connection.
        vxs3Connection *c = connect(server.endpoint(0), "AKIDEXAMPLE", "secret", 1,
                                    trust(vxtest::pki().caFile));
        ASSERT_NE(c, nullptr);
        vxs3BucketList *list = nullptr;
        ASSERT_EQ(c->vxs3GetUserBuckets(c, nullptr, &list), VX_OK) << lastError(c);
        ASSERT_NE(list, nullptr);
        ASSERT_NE(list->buckets, nullptr);
        EXPECT_EQ(list->buckets->count, 1u);
        vxObjectRelease(list);
        EXPECT_EQ(server.requests().size(), 2u);
    }
    {
        ScriptServer server;
        // TLS is on for the first listener alone, and the plain one has a valid list ready.
        // Following the redirect would thus succeed visibly, which makes the failure below proof
        // of a refusal.
        ASSERT_TRUE(server.start(
            scenario({route("\"port\":0", {reply(307, {{"Location", "http://127.0.0.1:{port1}/"}})}),
                      route("\"port\":1", {reply(200, kXml, bucketListDocument({"plain"}))})},
                     tlsOn({0})),
            2));
        vxs3Connection *c = connect(server.endpoint(0), "AKIDEXAMPLE", "secret", 1,
                                    trust(vxtest::pki().caFile));
        ASSERT_NE(c, nullptr);
        vxs3BucketList *list = nullptr;
        EXPECT_EQ(c->vxs3GetUserBuckets(c, nullptr, &list), VXS3_E_TemporaryRedirect);
        EXPECT_EQ(list, nullptr);
        EXPECT_NE(lastError(c).find("leaves TLS"), string::npos) << lastError(c);
        vector<Request> got = server.requests();
        // The single request on listener 0 shows that the refusal came before anything was sent
        // over plain HTTP.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].port, 0);
    }
}

// A 307 without Location is an error reply like any other.
TEST_F(Vxs3BucketScripted, BucketListRedirectWithoutLocationIsAnErrorReply) {
    ScriptServer server;
    // The reply carries an error document, so its message must reach lastError unchanged. The "was
    // not followed" explanation belongs to redirects that name a target.
    ASSERT_TRUE(server.start(scenario(
        {route("", {reply(307, kXml, errorDocument("TemporaryRedirect", "Go elsewhere"))})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    vxs3BucketList *list = nullptr;
    EXPECT_EQ(c->vxs3GetUserBuckets(c, nullptr, &list), VXS3_E_TemporaryRedirect);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(lastError(c), "Go elsewhere");
}

// A server that keeps redirecting to itself is followed a bounded number of
// times.
TEST_F(Vxs3BucketScripted, BucketListRedirectLoopIsBounded) {
    ScriptServer server;
    // With an empty match and a single reply, each request gets the same 307 back to the same
    // listener, so nothing but the client's own limit can end the exchange.
    ASSERT_TRUE(server.start(
        scenario({route("", {reply(307, {{"Location", "http://127.0.0.1:{port0}/"}})})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    vxs3BucketList *list = nullptr;
    EXPECT_EQ(c->vxs3GetUserBuckets(c, nullptr, &list), VXS3_E_TemporaryRedirect);
    EXPECT_EQ(list, nullptr);
    EXPECT_NE(lastError(c).find("too many redirects"), string::npos) << lastError(c);
    EXPECT_EQ(server.requests().size(), 6u) << "the first request and five redirects";
}

// Through an HTTP proxy, the redirect's request goes through the same proxy.
TEST_F(Vxs3BucketScripted, BucketListRedirectKeepsTheProxy) {
    ScriptServer server;  // port 0 is the proxy; ports 1 and 2 are never reached directly
    // A request sent through an HTTP proxy names the full URL, so the path to match is the
    // absolute one. The port placeholders are filled in within the match as well as in the
    // Location, which lets the two targets be told apart on one listener.
    ASSERT_TRUE(server.start(
        scenario({route("\"port\":0,\"path\":\"http://127.0.0.1:{port1}/\"",
                        {reply(307, {{"Location", "http://127.0.0.1:{port2}/"}})}),
                  route("\"port\":0,\"path\":\"http://127.0.0.1:{port2}/\"",
                        {reply(200, kXml, bucketListDocument({"via-proxy"}))})}),
        3));
    vxs3Connection *c = connectTo(server, 1);
    ASSERT_NE(c, nullptr);
    wbclientConnection *own = c->httpConnection;
    // The proxy is set on the connection's own HTTP connection after connecting. The redirect uses
    // a new connection, which has to take this setting over or the second request would go
    // straight to listener 2.
    ASSERT_EQ(own->wbClientSetProxyU8(own, "127.0.0.1", uint16_t(server.ports[0]), nullptr,
                                      nullptr, 0),
              VX_OK);
    vxs3BucketList *list = nullptr;
    ASSERT_EQ(c->vxs3GetUserBuckets(c, nullptr, &list), VX_OK) << lastError(c);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->buckets, nullptr);
    ASSERT_EQ(list->buckets->count, 1u);
    EXPECT_EQ(bkt::text(static_cast<vxs3Bucket *>(list->buckets->items[0])->name), "via-proxy");
    vxObjectRelease(list);
    vector<Request> got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].port, 0);
    EXPECT_EQ(got[1].port, 0);
}

// One route with two replies: the first call gets the empty 200, the second the 404, and the third
// the 404 again because the last reply repeats.
TEST_F(Vxs3BucketScripted, BucketListWithoutBodyAndNotFound) {
    ScriptServer server;
    ASSERT_TRUE(server.start(
        scenario({route("", {reply(200), reply(404, kXml, errorDocument("NoSuchKey", "nothing"))})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    // Starts as a non-null marker, so the null after a successful call was written by that call.
    // Callers must therefore test the pointer as well as the status.
    vxs3BucketList *list = reinterpret_cast<vxs3BucketList *>(1);
    EXPECT_EQ(c->vxs3GetUserBuckets(c, nullptr, &list), VX_OK);
    EXPECT_EQ(list, nullptr) << "a 200 without a body hands out no list";
    // Here the plain HTTP status comes back although the document names NoSuchKey. Compare the
    // bucket delete test, where a 404 with NoSuchBucket gives the status for that code.
    EXPECT_EQ(c->vxs3GetUserBuckets(c, nullptr, &list), WBCLIENT_HTTP_404);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(c->vxs3GetUserBuckets(c, nullptr, nullptr), WBCLIENT_HTTP_404) << "no list asked for";
}

// A transport failure of the bucket list is not tried again.
TEST_F(Vxs3BucketScripted, BucketListIsTriedOnce) {
    ScriptServer server;
    ASSERT_TRUE(server.start(scenario({route("", {drop()})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    vxs3BucketList *list = nullptr;
    // Which transport status comes back is left open. What matters is that the call fails, hands
    // out nothing and, unlike bucket creation, sends a single request.
    EXPECT_NE(c->vxs3GetUserBuckets(c, nullptr, &list), VX_OK);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(server.requests().size(), 1u);
}

// ---- bucket create and delete --------------------------------------------------

string configurationBody(const string &region) {
    // The result is compared with the sent body byte for byte, so the line breaks, the four-space
    // indent and the final newline are part of what is being tested.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
           "    <LocationConstraint>" +
           region + "</LocationConstraint>\n</CreateBucketConfiguration>\n";
}

// The body names the row's signing region when the row has a location
// constraint (whatever that column holds), and is absent otherwise.
TEST_F(Vxs3BucketScripted, CreateBucketSendsTheRegionsConfiguration) {
    ScriptServer server;
    ASSERT_TRUE(server.start(scenario({route("", {reply(200)})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    // The connection holds its endpoint row by pointer. The original is kept here because the test
    // swaps in local copies and has to put it back before those copies go out of scope.
    const vxs3Endpoint *testRow = c->endpoint;

    ASSERT_EQ(c->vxs3CreateBucket(c, "first-bucket", VXS3_ACL_NONE, nullptr), VX_OK);
    // Copying the working row keeps the address of the scripted server, and just the two region
    // fields are changed.
    vxs3Endpoint china = *testRow;  // a row whose constraint differs from its signing name
    china.signingRegion = "cn-north-1";
    china.locationConstraint = "CN";
    c->endpoint = &china;
    ASSERT_EQ(c->vxs3CreateBucket(c, "second-bucket", VXS3_ACL_NONE, nullptr), VX_OK);
    vxs3Endpoint east = *testRow;
    east.signingRegion = "us-east-1";
    // An empty constraint is what suppresses the body. The signing region is still set and is
    // still used for the signature.
    east.locationConstraint = "";
    c->endpoint = &east;
    ASSERT_EQ(c->vxs3CreateBucket(c, "third-bucket", VXS3_ACL_NONE, nullptr), VX_OK);
    c->endpoint = testRow;

    vector<Request> got = server.requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].method, "PUT");
    EXPECT_EQ(got[0].target, "/first-bucket/");
    // The row that the fixture connects with has the signing region "test", which therefore
    // appears in the body.
    EXPECT_EQ(got[0].body, configurationBody("test"));
    EXPECT_EQ(got[0].header("Content-Length"), std::to_string(got[0].body.size()));
    EXPECT_EQ(got[0].header("x-amz-acl"), "<none>");
    EXPECT_EQ(got[1].target, "/second-bucket/");
    EXPECT_EQ(got[1].body, configurationBody("cn-north-1"));
    // The credential scope has the new region too, so the row is read afresh for each request and
    // not once at connect time.
    EXPECT_NE(got[1].header("Authorization").find("/cn-north-1/s3/aws4_request"), string::npos);
    EXPECT_EQ(got[2].target, "/third-bucket/");
    EXPECT_EQ(got[2].body, "");
    // A request without a body still states its length as zero.
    EXPECT_EQ(got[2].header("Content-Length"), "0");
    EXPECT_EQ(got[2].header("x-amz-content-sha256"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Vxs3BucketScripted, CreateBucketAclHeaders) {
    ScriptServer server;
    ASSERT_TRUE(server.start(scenario({route("", {reply(200)})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    // A canned ACL needs no record, so null is accepted for it. VXS3_ACL_GRANTS below is the mode
    // that requires one.
    ASSERT_EQ(c->vxs3CreateBucket(c, "canned", VXS3_ACL_PUBLIC_READ, nullptr), VX_OK);

    vxStatus st = 1;
    vxs3ACL *acl = inst->vxs3ACLCreate(inst, pool, &st);
    ASSERT_NE(acl, nullptr);
    // The separator is a comma followed by a space. In the header checked below the two ids come
    // out separately quoted with the space gone, so the text is split and trimmed and not passed
    // through.
    const string ids = "id-one, id-two";
    ASSERT_EQ(acl->vxs3ACLAddIdGrantsText(acl, VXS3_PERMISSION_READ, ids.data(), ids.size()),
              VX_OK);
    ASSERT_EQ(c->vxs3CreateBucket(c, "granted", VXS3_ACL_GRANTS, acl), VX_OK);
    // Asking for grants without a record is refused before sending, which is why two requests are
    // counted below and not three.
    EXPECT_EQ(c->vxs3CreateBucket(c, "no-record", VXS3_ACL_GRANTS, nullptr), VX_E_INVALID);
    vxObjectRelease(acl);

    vector<Request> got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header("x-amz-acl"), "public-read");
    // Grants and a canned ACL exclude each other: the grant header is sent and the canned one is
    // absent.
    EXPECT_EQ(got[1].header("x-amz-acl"), "<none>");
    EXPECT_EQ(got[1].header("x-amz-grant-read"), "id=\"id-one\",id=\"id-two\"");
}

// Names that fail the bucket-name check are refused before any request.
TEST_F(Vxs3BucketScripted, CreateAndDeleteBucketRefuseInvalidNames) {
    ScriptServer server;
    ASSERT_TRUE(server.start(scenario({route("", {reply(200)})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    // One character over the limit, as 63 is accepted further down. It is a named variable because
    // the loop below keeps a pointer into its text.
    const string longName(64, 'a');
    // Each name breaks one rule: too short, too long, adjacent dots, a hyphen at either end, an
    // upper-case letter, the form of an IP address, an underscore, a slash, and nothing at all.
    // Creating and deleting must agree on all of them.
    for (const char *name :
         {"ab", longName.c_str(), "a..b", "-ab", "ab-", "Abc", "192.168.1.1", "a_b", "a/b", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(c->vxs3CreateBucket(c, name, VXS3_ACL_NONE, nullptr), VX_E_INVALID);
        EXPECT_EQ(c->vxs3DeleteBucket(c, name), VX_E_INVALID);
    }
    EXPECT_EQ(c->vxs3CreateBucket(c, nullptr, VXS3_ACL_NONE, nullptr), VX_E_INVALID);
    EXPECT_EQ(c->vxs3DeleteBucket(c, nullptr), VX_E_INVALID);
    // Has to come before the two valid names, which do send requests.
    EXPECT_TRUE(server.requests().empty());
    // The accepted names guard against a check that refuses too much: a dot and a hyphen inside
    // the name are fine, and so are exactly 63 characters.
    EXPECT_EQ(c->vxs3CreateBucket(c, "my.bucket-1", VXS3_ACL_NONE, nullptr), VX_OK);
    EXPECT_EQ(c->vxs3CreateBucket(c, string(63, 'b').c_str(), VXS3_ACL_NONE, nullptr), VX_OK);
    EXPECT_EQ(server.requests().size(), 2u);
}

// Transient transport failures are tried three times; the third failure's
// status is the result.
TEST_F(Vxs3BucketScripted, CreateBucketRetriesTransientFailures) {
    {
        ScriptServer server;
        // Two dropped connections followed by a 200 use up all three tries, so this is the last
        // sequence that can still succeed.
        ASSERT_TRUE(server.start(scenario({route("", {drop(), drop(), reply(200)})})));
        vxs3Connection *c = connectTo(server);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->vxs3CreateBucket(c, "third-time", VXS3_ACL_NONE, nullptr), VX_OK);
        vector<Request> got = server.requests();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].body, got[2].body);
        EXPECT_EQ(got[0].header("Authorization"), got[2].header("Authorization"))
            << "signed once, sent three times";
    }
    {
        ScriptServer server;
        // The lone drop repeats, so each try fails the same way and the count at the end is the
        // limit itself.
        ASSERT_TRUE(server.start(scenario({route("", {drop()})})));
        vxs3Connection *c = connectTo(server);
        ASSERT_NE(c, nullptr);
        const vxStatus st = c->vxs3CreateBucket(c, "never", VXS3_ACL_NONE, nullptr);
        // Any of three statuses passes, so the test does not depend on which of them a dropped
        // connection turns into. The actual value is printed in hex if none matches.
        EXPECT_TRUE(st == 0x8bbff845u || st == 0x8bbff844u || st == 0x803fd003u) << std::hex << st;
        EXPECT_EQ(server.requests().size(), 3u);
    }
}

// The routes match on the path alone, so the create call for "mine" shares the table with the
// deletes. "full" and "mine" both answer 409 yet give different statuses, which shows that the
// code in the document decides and not the HTTP status.
TEST_F(Vxs3BucketScripted, DeleteBucketReplies) {
    ScriptServer server;
    ASSERT_TRUE(server.start(scenario(
        {route("\"path\":\"/gone/\"", {reply(204)}),
         route("\"path\":\"/full/\"",
               {reply(409, kXml, errorDocument("BucketNotEmpty", "The bucket you tried to delete is not empty"))}),
         route("\"path\":\"/missing/\"",
               {reply(404, kXml, errorDocument("NoSuchBucket", "The specified bucket does not exist"))}),
         route("\"path\":\"/mine/\"",
               {reply(409, kXml, errorDocument("BucketAlreadyOwnedByYou", "Yours already"))})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->vxs3DeleteBucket(c, "gone"), VX_OK);
    // Checked right after the success and ahead of the failing calls, because those leave a text
    // behind.
    EXPECT_EQ(lastError(c), "<none>");
    EXPECT_EQ(c->vxs3DeleteBucket(c, "full"), VXS3_E_BucketNotEmpty);
    EXPECT_EQ(lastError(c), "The bucket you tried to delete is not empty");
    EXPECT_EQ(c->vxs3DeleteBucket(c, "missing"), VXS3_E_NoSuchBucket);
    EXPECT_EQ(lastError(c), "The specified bucket does not exist");
    EXPECT_EQ(c->vxs3CreateBucket(c, "mine", VXS3_ACL_NONE, nullptr), VXS3_E_BucketAlreadyOwnedByYou);
    EXPECT_EQ(lastError(c), "Yours already");
    vector<Request> got = server.requests();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].method, "DELETE");
    EXPECT_EQ(got[0].target, "/gone/");
    EXPECT_EQ(got[0].header("Content-Length"), "0");
}

// ---- directories ---------------------------------------------------------------

TEST_F(Vxs3BucketScripted, CreateDirectoryWritesTheMarker) {
    ScriptServer server;
    ASSERT_TRUE(server.start(scenario({route("", {reply(200)})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);

    vxdictionaryInstance *d = inst->vxdictionary;
    vxDictionaryObject *meta = nullptr;
    ASSERT_EQ(d->vxDictionaryCreate(d, pool, VXDICTIONARY_EXACT, &meta), VX_OK);
    // The three names cover the prefix rule: a bare name gets x-amz-meta- put in front, a name
    // that has it already is left alone, and the third has it in mixed case.
    ASSERT_EQ(d->vxDictionarySetText(d, meta, "color", -1, "blue", -1), VX_OK);
    ASSERT_EQ(d->vxDictionarySetText(d, meta, "x-amz-meta-size", -1, "large", -1), VX_OK);
    // The text holds a two-byte letter and a character outside the 16-bit range, which UTF-16
    // stores as a surrogate pair. The pair must become one four-byte UTF-8 sequence, f0 9f 98 80,
    // and not two separate ones.
    VXString *wide = inst->vxstring->vxStringNew(inst->vxstring, pool, u"gr\u00fcn \U0001F600", -1);
    ASSERT_NE(wide, nullptr);
    ASSERT_EQ(d->vxDictionarySet(d, meta, "X-Amz-Meta-Wide", -1, wide), VX_OK);
    // Let go as soon as it is stored. The request below still carries the value, so the dictionary
    // does not depend on this reference.
    vxObjectRelease(wide);

    // The four calls vary where the bucket comes from and how the path ends. With a null bucket,
    // the first path segment names it. The last argument picks the storage class: 0 gives STANDARD
    // and 1 gives REDUCED_REDUNDANCY.
    EXPECT_EQ(c->vxs3CreateDirectory(c, "bkt", "/a/b", VXS3_ACL_NONE, nullptr, meta, 0), VX_OK);
    EXPECT_EQ(c->vxs3CreateDirectory(c, nullptr, "/bkt/a/b", VXS3_ACL_PRIVATE, nullptr, nullptr, 1),
              VX_OK);
    EXPECT_EQ(c->vxs3CreateDirectory(c, nullptr, "/bkt/a//c/", VXS3_ACL_NONE, nullptr, nullptr, 0),
              VX_OK);
    EXPECT_EQ(c->vxs3CreateDirectory(c, "bkt", "/x/y/", VXS3_ACL_NONE, nullptr, nullptr, 0), VX_OK);
    vxObjectRelease(meta);

    vector<Request> got = server.requests();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].method, "PUT");
    // The path had no final slash and the target has one: the slash is what makes the empty object
    // a directory marker.
    EXPECT_EQ(got[0].target, "/bkt/a/b/");
    EXPECT_EQ(got[0].body, "");
    EXPECT_EQ(got[0].header("Content-Length"), "0");
    EXPECT_EQ(got[0].header("x-amz-storage-class"), "STANDARD");
    EXPECT_EQ(got[0].header("x-amz-meta-color"), "blue");
    EXPECT_EQ(got[0].header("x-amz-meta-size"), "large");
    EXPECT_EQ(got[0].header("x-amz-meta-wide"), "gr\xc3\xbcn \xf0\x9f\x98\x80")
        << "a 16-bit value goes out as UTF-8; a prefix in any case is kept";
    // Would be present if the prefix were compared with case respected, since the mixed-case name
    // would then get a second prefix.
    EXPECT_EQ(got[0].header("x-amz-meta-x-amz-meta-wide"), "<none>");
    EXPECT_EQ(got[0].header("x-amz-acl"), "<none>");
    EXPECT_EQ(got[1].target, "/bkt/a/b/") << "the bucket taken from the path";
    EXPECT_EQ(got[1].header("x-amz-storage-class"), "REDUCED_REDUNDANCY");
    EXPECT_EQ(got[1].header("x-amz-acl"), "private");
    // The empty segment survives. Object keys are plain text, so a//c/ and a/c/ are different
    // keys, and merging the slashes would create the wrong one.
    EXPECT_EQ(got[2].target, "/bkt/a//c/");
    // A path that already ends in a slash does not get another.
    EXPECT_EQ(got[3].target, "/bkt/x/y/");
}

// All refusals run against one server that would answer 200, so the single check at the end covers
// them together: had one request slipped out, the list would not be empty.
TEST_F(Vxs3BucketScripted, CreateDirectoryRefusals) {
    ScriptServer server;
    ASSERT_TRUE(server.start(scenario({route("", {reply(200)})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    // A null bucket means that it is to be taken from the path, which is different from an empty
    // one: the empty name is refused as invalid.
    struct Case {
        const char *bucket;
        const char *path;
        vxStatus status;
    };
    // "/bkt" with a null bucket lacks a bucket, while "/bkt/" has one and lacks the object, so the
    // slash after the name decides which status comes back. The literal with \x01 is split in two
    // because the letter b is a hex digit and would otherwise be read as part of the escape.
    const Case cases[] = {
        {nullptr, "/bkt", VXS3_E_PATH_NOBUCKET},
        {nullptr, "/", VXS3_E_PATH_NOBUCKET},
        {"bkt", "a/b", VXS3_E_RELATIVE_PATH},
        {"bkt", nullptr, VX_E_INVALID},
        {"bkt", "/", VXS3_E_PATH_MISSING_OBJECT},  // would create the bucket
        {nullptr, "/bkt/", VXS3_E_PATH_MISSING_OBJECT},
        {"bkt", "/a\x01" "b", VX_E_INVALID},
        {"bkt", "/a\nb/", VX_E_INVALID},
        {"", "/a/", VX_E_INVALID},
        {"b/k", "/a/", VX_E_INVALID},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.path ? k.path : "(none)");
        EXPECT_EQ(c->vxs3CreateDirectory(c, k.bucket, k.path, VXS3_ACL_NONE, nullptr, nullptr, 0),
                  k.status);
    }
    // The same rule as for buckets: grants without a record are refused.
    EXPECT_EQ(c->vxs3CreateDirectory(c, "bkt", "/d", VXS3_ACL_GRANTS, nullptr, nullptr, 0),
              VX_E_INVALID);

    // Metadata that cannot be a header is refused before anything is sent.
    vxdictionaryInstance *d = inst->vxdictionary;
    // A header name cannot contain a space or be empty, and a line break in a value would end the
    // header early. The bell stands for the remaining control characters.
    const std::pair<string, string> badMetadata[] = {
        {"two words", "v"}, {"name", "line\nbreak"}, {"name", "bell\x07"}, {"", "empty name"}};
    for (const auto &[name, value] : badMetadata) {
        SCOPED_TRACE(name + "=" + value);
        vxDictionaryObject *meta = nullptr;
        ASSERT_EQ(d->vxDictionaryCreate(d, pool, VXDICTIONARY_EXACT, &meta), VX_OK);
        // Lengths are passed explicitly, so the empty name arrives as a name of length zero.
        ASSERT_EQ(d->vxDictionarySetText(d, meta, name.data(), int64_t(name.size()), value.data(),
                                         int64_t(value.size())),
                  VX_OK);
        EXPECT_EQ(c->vxs3CreateDirectory(c, "bkt", "/d", VXS3_ACL_NONE, nullptr, meta, 0),
                  VX_E_INVALID);
        vxObjectRelease(meta);
    }
    {
        // The name is fine here, but the value is an array. A dictionary can hold any object, so
        // the type has to be checked before the value is used as text.
        vxDictionaryObject *meta = nullptr;
        ASSERT_EQ(d->vxDictionaryCreate(d, pool, VXDICTIONARY_EXACT, &meta), VX_OK);
        vxArrayObject *array = nullptr;
        ASSERT_EQ(inst->vxarray->vxArrayCreate(inst->vxarray, pool, &array), VX_OK);
        ASSERT_EQ(d->vxDictionarySet(d, meta, "not-a-string", -1, array), VX_OK);
        vxObjectRelease(array);
        EXPECT_EQ(c->vxs3CreateDirectory(c, "bkt", "/d", VXS3_ACL_NONE, nullptr, meta, 0),
                  VX_E_INVALID);
        vxObjectRelease(meta);
    }
    EXPECT_TRUE(server.requests().empty());
}

// ---- listings -------------------------------------------------------------------

TEST_F(Vxs3BucketScripted, ListingAskesForOneLevelAndCutsThePrefix) {
    ScriptServer server;
    // The page mixes the three things a level can hold: the directory's own marker, a key directly
    // in it, and a common prefix for a subdirectory.
    ASSERT_TRUE(server.start(scenario(
        {route("\"method\":\"GET\"", {reply(200, kXml, listingDocument({"dir/", "dir/a"}, {"dir/x/"}))})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    // With and without the final slash the same directory is meant, so both must give the same
    // entries and, as checked at the end, the same request.
    for (const char *path : {"/dir", "/dir/"}) {
        SCOPED_TRACE(path);
        vxArrayObject *entries = nullptr;
        ASSERT_EQ(c->vxs3GetBucketContents(c, "bkt", path, &entries), VX_OK) << lastError(c);
        ASSERT_NE(entries, nullptr);
        // With "dir/" cut off, "dir/a" becomes "a" and "dir/x/" becomes "x/". The marker "dir/"
        // would become an empty name and is left out.
        EXPECT_EQ(keys(entries), (vector<string>{"a", "x/"}));
        auto *a = static_cast<vxs3BucketEntry *>(entries->items[0]);
        // The surrounding quotes are part of the ETag and are kept.
        EXPECT_EQ(bkt::text(a->etag), "\"d41d8cd98f00b204e9800998ecf8427e\"");
        EXPECT_GT(a->lastModifiedTime, 0.0);
        vxObjectRelease(entries);
    }
    vector<Request> got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    for (const Request &r : got) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path(), "/bkt/");
        // Equality of the whole map also rules out extra parameters, such as a continuation token
        // on a first page. The slashes in the values must be encoded.
        EXPECT_EQ(queryPairs(r.query()), (std::map<string, string>{{"list-type", "2"},
                                                                  {"fetch-owner", "true"},
                                                                  {"delimiter", "%2F"},
                                                                  {"prefix", "dir%2F"}}))
            << r.query();
    }
    // Compares the raw text as well, so the order of the parameters has to match too, which the
    // map cannot show.
    EXPECT_EQ(got[0].target, got[1].target);
}

// A directory holding only its own marker lists as empty.
TEST_F(Vxs3BucketScripted, ListingOfAMarkerAloneIsEmpty) {
    ScriptServer server;
    ASSERT_TRUE(server.start(scenario({route("", {reply(200, kXml, listingDocument({"only/"}))})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    vxArrayObject *entries = nullptr;
    // An existing but empty directory gives success with an array of no entries. The array itself
    // is not null, so callers can read its count.
    ASSERT_EQ(c->vxs3GetBucketContents(c, "bkt", "/only", &entries), VX_OK);
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries->count, 0u);
    vxObjectRelease(entries);
}

// The second page is asked for with the first page's token (encoded
// strictly); the result holds both pages in order.
TEST_F(Vxs3BucketScripted, ListingReadsEveryPage) {
    // Chosen for its characters: the slash, plus, equals sign and space must be encoded, while the
    // tilde stays as it is. A plus left alone could be read back as a space and would change the
    // token.
    const string token = "tok/1+2=3 ~x";
    ScriptServer server;
    // The route for the token has to come first. Behind the catch-all it would not be reached, and
    // the first page would be served again.
    ASSERT_TRUE(server.start(scenario(
        {route("\"queryHas\":[\"continuation-token=\"]",
               {reply(200, kXml, listingDocument({"d/m"}, {"d/z/"}))}),
         route("", {reply(200, kXml, listingDocument({"d/a", "d/b"}, {"d/c/"}, token, true))})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    vxArrayObject *entries = nullptr;
    ASSERT_EQ(c->vxs3GetBucketContents(c, "bkt", "/d", &entries), VX_OK) << lastError(c);
    // The first page gives a, b and c/, the second m and z/. The prefix is cut on both pages.
    EXPECT_EQ(keys(entries), (vector<string>{"a", "b", "c/", "m", "z/"}));
    vxObjectRelease(entries);
    vector<Request> got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(queryPairs(got[0].query()).count("continuation-token"), 0u);
    auto second = queryPairs(got[1].query());
    EXPECT_EQ(second["continuation-token"], "tok%2F1%2B2%3D3%20~x");
    // The token does not replace the other parameters: delimiter and prefix are sent again with
    // the second request.
    EXPECT_EQ(second["delimiter"], "%2F");
    EXPECT_EQ(second["prefix"], "d%2F");
}

// The root of an empty bucket is read with and then without the delimiter.
TEST_F(Vxs3BucketScripted, ListingOfAnEmptyBucketRoot) {
    ScriptServer server;
    ASSERT_TRUE(server.start(scenario({route("", {reply(200, kXml, listingDocument({}))})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    vxArrayObject *entries = nullptr;
    ASSERT_EQ(c->vxs3GetBucketContents(c, "bkt", "/", &entries), VX_OK);
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries->count, 0u);
    vxObjectRelease(entries);
    vector<Request> got = server.requests();
    // Two requests for one call: the empty answer to the first makes the client ask again without
    // the delimiter before it reports the bucket as empty.
    ASSERT_EQ(got.size(), 2u);
    auto first = queryPairs(got[0].query()), second = queryPairs(got[1].query());
    EXPECT_EQ(first.count("delimiter"), 1u);
    EXPECT_EQ(second.count("delimiter"), 0u);
    // At the root the prefix is left out altogether and not sent with an empty value.
    EXPECT_EQ(first.count("prefix"), 0u);
    EXPECT_EQ(second.count("prefix"), 0u);
}

// A page that says "more" without a new token ends the listing with a
// failure instead of looping or passing a partial listing off as whole.
TEST_F(Vxs3BucketScripted, ListingThatNeverEndsFails) {
    // An empty token gives a page that claims more but has no token element. "same" gives one
    // whose token never changes, which shows once the second page repeats it.
    for (const string &token : {string(), string("same")}) {
        SCOPED_TRACE(token);
        ScriptServer server;
        ASSERT_TRUE(server.start(
            scenario({route("", {reply(200, kXml, listingDocument({"d/a"}, {}, token, true))})})));
        vxs3Connection *c = connectTo(server);
        ASSERT_NE(c, nullptr);
        vxArrayObject *entries = reinterpret_cast<vxArrayObject *>(1);
        // The key d/a was received, but it must not be handed out, since the caller could not tell
        // that the list is incomplete.
        EXPECT_EQ(c->vxs3GetBucketContents(c, "bkt", "/d", &entries), VX_E_FAIL);
        EXPECT_EQ(entries, nullptr);
        EXPECT_NE(lastError(c).find("truncated"), string::npos);
        // An upper bound serves both cases: without a token there is nothing further to ask for,
        // and a repeated one is recognised on the second page.
        EXPECT_LE(server.requests().size(), 2u);
    }
}

// Tokens that come round again (A, B, A, ...) end the listing too; a
// recursive delete over such a listing deletes nothing.
TEST_F(Vxs3BucketScripted, ListingWithCyclingTokensFails) {
    ScriptServer server;
    // The start page hands out A, the page for A hands out B, and the page for B hands out A
    // again. Comparing a token just with the one before it would miss this, as neighbours always
    // differ, so the client has to remember the earlier ones.
    ASSERT_TRUE(server.start(scenario(
        {route("\"method\":\"GET\",\"queryHas\":[\"continuation-token=A\"]",
               {reply(200, kXml, listingDocument({"d/b"}, {}, "B", true))}),
         route("\"method\":\"GET\",\"queryHas\":[\"continuation-token=B\"]",
               {reply(200, kXml, listingDocument({"d/c"}, {}, "A", true))}),
         route("\"method\":\"GET\"", {reply(200, kXml, listingDocument({"d/a"}, {}, "A", true))}),
         route("", {reply(204)})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    vxArrayObject *entries = nullptr;
    EXPECT_EQ(c->vxs3GetBucketContents(c, "bkt", "/d", &entries), VX_E_FAIL);
    EXPECT_EQ(entries, nullptr);
    // Start page, page A and page B. The third answer repeats a known token and ends the listing.
    EXPECT_EQ(server.requests().size(), 3u);
    vxArrayObject *failed = nullptr;
    // The delete has a reply ready, so the absence of DELETE requests below is the client's own
    // decision: it needs the complete list before it removes anything.
    EXPECT_EQ(c->vxs3DeleteDirectory(c, "bkt", "/d", nullptr, nullptr, 1, &failed), VX_E_FAIL);
    for (const Request &r : server.requests()) EXPECT_EQ(r.method, "GET");
    // The record is cumulative: three requests from the listing above and three from the listing
    // inside the delete.
    EXPECT_EQ(server.requests().size(), 6u);
}

// Covers an error document with 404 and with 403, a 200 whose XML breaks off, and arguments
// refused before sending.
TEST_F(Vxs3BucketScripted, ListingFailures) {
    ScriptServer server;
    ASSERT_TRUE(server.start(scenario(
        {route("\"path\":\"/nobucket/\"",
               {reply(404, kXml, errorDocument("NoSuchBucket", "The specified bucket does not exist"))}),
         route("\"path\":\"/denied/\"", {reply(403, kXml, errorDocument("AccessDenied", "Access Denied"))}),
         route("\"path\":\"/broken/\"", {reply(200, kXml, "<ListBucketResult><Contents>")})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    vxArrayObject *entries = nullptr;
    EXPECT_EQ(c->vxs3GetBucketContents(c, "nobucket", "/", &entries), VXS3_E_NoSuchBucket);
    EXPECT_EQ(lastError(c), "The specified bucket does not exist");
    EXPECT_EQ(c->vxs3GetBucketContents(c, "denied", "/d", &entries), VXS3_E_AccessDenied);
    EXPECT_EQ(lastError(c), "Access Denied");
    // The exact status is left open for the broken document. It must be a failure, though, in
    // spite of the HTTP 200, and must leave no entries.
    EXPECT_NE(c->vxs3GetBucketContents(c, "broken", "/d", &entries), VX_OK);
    EXPECT_EQ(entries, nullptr);
    // The earlier calls did send requests, so the refusals that follow are measured against this
    // count instead of zero.
    const size_t sent = server.requests().size();
    EXPECT_EQ(c->vxs3GetBucketContents(c, "bkt", nullptr, &entries), VX_E_INVALID);
    // A listing does not take the bucket from the path: a null bucket is an error here, unlike in
    // the directory creation.
    EXPECT_EQ(c->vxs3GetBucketContents(c, nullptr, "/d", &entries), VX_E_INVALID);
    EXPECT_EQ(c->vxs3GetBucketContents(c, "bkt", "d", &entries), VXS3_E_RELATIVE_PATH);
    EXPECT_EQ(server.requests().size(), sent);
}

// ---- deletes -----------------------------------------------------------------------

TEST_F(Vxs3BucketScripted, DeleteObjectRequests) {
    ScriptServer server;
    ASSERT_TRUE(server.start(scenario(
        {route("\"path\":\"/bkt/marked\"", {reply(204, {{"x-amz-delete-marker", "true"}})}),
         route("\"path\":\"/bkt/upper\"", {reply(204, {{"x-amz-delete-marker", "TRUE"}})}),
         route("\"path\":\"/bkt/missing\"",
               {reply(404, kXml, errorDocument("NoSuchVersion", "The specified version does not exist."))}),
         route("", {reply(204)})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    // Starts at a value that is neither 0 nor 1, so the 0 after the first delete was written by
    // the call.
    uint8_t marker = 7;
    EXPECT_EQ(c->vxs3DeleteObject(c, "bkt", "/dir/file.txt", nullptr, nullptr, &marker), VX_OK);
    EXPECT_EQ(marker, 0);
    // The output for the delete marker is optional, as the null here shows.
    EXPECT_EQ(c->vxs3DeleteObject(c, "bkt", "/v", "SERIAL 123456", "v1/2+3=&x", nullptr), VX_OK);
    EXPECT_EQ(c->vxs3DeleteObject(c, "bkt", "/marked", nullptr, nullptr, &marker), VX_OK);
    EXPECT_EQ(marker, 1);
    EXPECT_EQ(c->vxs3DeleteObject(c, "bkt", "/upper", nullptr, nullptr, &marker), VX_OK);
    EXPECT_EQ(marker, 0) << "only the exact text true counts";
    // The route matches the path without the query, so it still applies when a version is asked
    // for.
    EXPECT_EQ(c->vxs3DeleteObject(c, "bkt", "/missing", nullptr, "v9", &marker),
              VXS3_E_NoSuchVersion);
    EXPECT_EQ(lastError(c), "The specified version does not exist.");

    vector<Request> got = server.requests();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].method, "DELETE");
    // Slashes inside the key separate path segments and are not encoded. In the version below they
    // are, because that is a query value.
    EXPECT_EQ(got[0].target, "/bkt/dir/file.txt");
    EXPECT_EQ(got[0].header("x-amz-mfa"), "<none>");
    EXPECT_EQ(got[1].path(), "/bkt/v");
    // The ampersand is the critical character: left as it is, it would end the version and begin
    // another parameter.
    EXPECT_EQ(got[1].query(), "versionId=v1%2F2%2B3%3D%26x");
    EXPECT_EQ(got[1].header("x-amz-mfa"), "SERIAL 123456");
    EXPECT_NE(got[1].header("Authorization").find("x-amz-mfa"), string::npos)
        << "the MFA header is signed";
}

// Refusals first, then one delete that goes through, so that the request list can be checked for
// being empty in between.
TEST_F(Vxs3BucketScripted, DeleteObjectRefusals) {
    ScriptServer server;
    ASSERT_TRUE(server.start(scenario({route("", {reply(204)})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    struct Case {
        const char *bucket;
        const char *path;
        const char *mfa;
        const char *version;
        vxStatus status;
    };
    // An empty version is not the same as null: null means that no version is asked for, while an
    // empty one is refused. Version and MFA text may not hold control characters, since a line
    // break in the MFA text would begin a new header.
    const Case cases[] = {
        {"bkt", "/o", nullptr, "", VX_E_INVALID},
        {"bkt", "/o", nullptr, "v\n1", VX_E_INVALID},
        {"bkt", "/o", nullptr, "v\x7f", VX_E_INVALID},
        {"bkt", "/o", "SERIAL\r\nX-Injected: 1", nullptr, VX_E_INVALID},
        {"bkt", "o", nullptr, nullptr, VXS3_E_RELATIVE_PATH},
        {"bkt", "/", nullptr, nullptr, VXS3_E_PATH_MISSING_OBJECT},  // would delete the bucket
        {"bkt", nullptr, nullptr, nullptr, VX_E_INVALID},
        {nullptr, "/o", nullptr, nullptr, VX_E_INVALID},
        {"b k", "/o", nullptr, nullptr, VX_E_INVALID},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.path ? k.path : "(none)");
        uint8_t marker = 9;
        EXPECT_EQ(c->vxs3DeleteObject(c, k.bucket, k.path, k.mfa, k.version, &marker), k.status);
        // The output is cleared on refusals too, so a caller never sees a value left over from an
        // earlier call.
        EXPECT_EQ(marker, 0);
    }
    EXPECT_TRUE(server.requests().empty());

    // A key with control characters is sent percent-encoded.
    EXPECT_EQ(c->vxs3DeleteObject(c, "bkt", "/a\x01" "b\nc", nullptr, nullptr, nullptr), VX_OK);
    vector<Request> got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    // Directory creation refuses such characters, but an object with such a key can exist and must
    // be deletable. The bytes 01 and 0a appear as %01 and %0A.
    EXPECT_EQ(got[0].target, "/bkt/a%01b%0Ac");
}

// Every key of the tree is listed (all pages, full keys) before the first
// delete; the deletes run from the last key to the first.
TEST_F(Vxs3BucketScripted, RecursiveDeleteOrder) {
    ScriptServer server;
    // The first page also contains "elsewhere", a key outside the prefix that was asked for. It
    // must be dropped rather than deleted.
    ASSERT_TRUE(server.start(scenario(
        {route("\"method\":\"GET\",\"queryHas\":[\"continuation-token=page2\"]",
               {reply(200, kXml, listingDocument({"dir/b"}))}),
         route("\"method\":\"GET\"",
               {reply(200, kXml,
                      listingDocument({"dir/", "dir/a/", "dir/a/f", "elsewhere"}, {}, "page2", true))}),
         route("\"method\":\"DELETE\"", {reply(204)})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    // A non-null marker, so the null checked after the call shows that the output was written on
    // success as well.
    vxArrayObject *failed = reinterpret_cast<vxArrayObject *>(1);
    uint8_t marker = 5;
    ASSERT_EQ(c->vxs3DeleteDirectory(c, "bkt", "/dir", nullptr, &marker, 1, &failed), VX_OK)
        << lastError(c);
    EXPECT_EQ(failed, nullptr);
    vector<Request> got = server.requests();
    // Two listing pages and four deletes. Five keys were listed, but "elsewhere" does not count.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].method, "GET");
    // No delimiter this time: the whole tree below the prefix is wanted, not one level of it.
    EXPECT_EQ(queryPairs(got[0].query()),
              (std::map<string, string>{{"list-type", "2"}, {"prefix", "dir%2F"}}));
    EXPECT_EQ(got[1].method, "GET");
    EXPECT_EQ(queryPairs(got[1].query())["continuation-token"], "page2");
    vector<string> deleted;
    // Starts behind the two listing requests. If a delete had been sent between the pages, the
    // method checks on the first two requests would fail.
    for (size_t i = 2; i < got.size(); ++i) {
        EXPECT_EQ(got[i].method, "DELETE");
        deleted.push_back(got[i].target);
    }
    // Going backwards removes contents before the marker of the directory that holds them, so the
    // marker of the top directory goes last.
    EXPECT_EQ(deleted, (vector<string>{"/bkt/dir/b", "/bkt/dir/a/f", "/bkt/dir/a/", "/bkt/dir/"}));
}

// The first failing delete ends the operation; the keys after it stay.
TEST_F(Vxs3BucketScripted, RecursiveDeleteStopsAtTheFirstFailure) {
    ScriptServer server;
    // The route for the one refused key stands before the general DELETE route, which would
    // otherwise accept it.
    ASSERT_TRUE(server.start(scenario(
        {route("\"method\":\"GET\"",
               {reply(200, kXml, listingDocument({"dir/", "dir/a/", "dir/a/f", "dir/b"}))}),
         route("\"method\":\"DELETE\",\"path\":\"/bkt/dir/a/\"",
               {reply(403, kXml, errorDocument("AccessDenied", "Access Denied"))}),
         route("\"method\":\"DELETE\"", {reply(204)})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    vxArrayObject *failed = nullptr;
    EXPECT_EQ(c->vxs3DeleteDirectory(c, "bkt", "/dir/", nullptr, nullptr, 1, &failed),
              VXS3_E_AccessDenied);
    // No list of failures is handed out even though a delete failed. The status and lastError are
    // what tell the caller about it.
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(lastError(c), "Access Denied");
    vector<string> deleted;
    for (const Request &r : server.requests())
        if (r.method == "DELETE") deleted.push_back(r.target);
    // The order is dir/b, dir/a/f, dir/a/, dir/. The third is refused, so the top marker is not
    // touched, while the two before it are already gone: a failure does not undo earlier deletes.
    EXPECT_EQ(deleted, (vector<string>{"/bkt/dir/b", "/bkt/dir/a/f", "/bkt/dir/a/"}));
}

// Without the recursive flag: only a directory holding nothing but its
// marker is deleted (its marker, one try); a listing failure stops before
// any delete.
TEST_F(Vxs3BucketScripted, DirectoryDeleteWithoutRecursion) {
    ScriptServer server;
    // One route for each directory, told apart by the encoded prefix in the query. The GET route
    // without a prefix answers for /nowhere with an empty page.
    ASSERT_TRUE(server.start(scenario(
        {route("\"method\":\"GET\",\"queryHas\":[\"prefix=empty%2F\"]",
               {reply(200, kXml, listingDocument({"empty/"}))}),
         route("\"method\":\"GET\",\"queryHas\":[\"prefix=full%2F\"]",
               {reply(200, kXml, listingDocument({"full/", "full/x"}))}),
         route("\"method\":\"GET\",\"queryHas\":[\"prefix=implicit%2F\"]",
               {reply(200, kXml, listingDocument({}, {"implicit/sub/"}))}),
         route("\"method\":\"GET\"", {reply(200, kXml, listingDocument({}))}),
         route("\"method\":\"DELETE\"", {reply(204, {{"x-amz-delete-marker", "true"}})})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    uint8_t marker = 0;
    EXPECT_EQ(c->vxs3DeleteDirectory(c, "bkt", "/empty", "SERIAL 1", &marker, 0, nullptr), VX_OK);
    EXPECT_EQ(marker, 1);
    // The marker output was 1 after the previous call and must be 0 again, although no delete was
    // sent.
    EXPECT_EQ(c->vxs3DeleteDirectory(c, "bkt", "/full", nullptr, &marker, 0, nullptr),
              VXS3_E_DIRECTORY_NOT_EMPTY);
    EXPECT_EQ(marker, 0);
    // This directory has no marker and no keys of its own, just a subdirectory reported as a
    // common prefix. That counts as contents too.
    EXPECT_EQ(c->vxs3DeleteDirectory(c, "bkt", "/implicit/", nullptr, nullptr, 0, nullptr),
              VXS3_E_DIRECTORY_NOT_EMPTY);
    EXPECT_EQ(c->vxs3DeleteDirectory(c, "bkt", "/nowhere", nullptr, nullptr, 0, nullptr), VX_OK)
        << "neither a marker nor contents: the service's 204 says it is gone";
    // The same path as before, but recursive: the deletes come from the listed keys, and there are
    // none, so nothing is sent. Without recursion the marker is deleted without having been
    // listed, which is why /nowhere/ appears once in the result below.
    vxArrayObject *failed = nullptr;
    EXPECT_EQ(c->vxs3DeleteDirectory(c, "bkt", "/nowhere", nullptr, nullptr, 1, &failed), VX_OK)
        << "nothing to delete";

    vector<string> deleted;
    for (const Request &r : server.requests())
        if (r.method == "DELETE") {
            deleted.push_back(r.target);
            // The MFA text given for the directory has to reach the request that deletes its
            // marker.
            if (r.target == "/bkt/empty/") {
                EXPECT_EQ(r.header("x-amz-mfa"), "SERIAL 1");
            }
        }
    EXPECT_EQ(deleted, (vector<string>{"/bkt/empty/", "/bkt/nowhere/"}));
}

// Shows which arguments each mode needs: the output for failures is required with the recursive
// flag, while the calls without the flag pass null for it.
TEST_F(Vxs3BucketScripted, DirectoryDeleteRefusals) {
    ScriptServer server;
    ASSERT_TRUE(server.start(scenario({route("", {reply(204)})})));
    vxs3Connection *c = connectTo(server);
    ASSERT_NE(c, nullptr);
    vxArrayObject *failed = reinterpret_cast<vxArrayObject *>(1);
    EXPECT_EQ(c->vxs3DeleteDirectory(c, "bkt", "/d", nullptr, nullptr, 1, nullptr), VX_E_INVALID);
    EXPECT_EQ(c->vxs3DeleteDirectory(c, "bkt", "d", nullptr, nullptr, 1, &failed),
              VXS3_E_RELATIVE_PATH);
    // Cleared from its non-null marker even though the path was refused.
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(c->vxs3DeleteDirectory(c, "bkt", "/", nullptr, nullptr, 0, nullptr),
              VXS3_E_PATH_MISSING_OBJECT)
        << "the root has no marker; a DELETE of it would delete the bucket";
    EXPECT_EQ(c->vxs3DeleteDirectory(c, "bkt", nullptr, nullptr, nullptr, 0, nullptr), VX_E_INVALID);
    EXPECT_EQ(c->vxs3DeleteDirectory(c, nullptr, "/d", nullptr, nullptr, 0, nullptr), VX_E_INVALID);
    // The MFA text is checked before the listing, so not even a GET is sent.
    EXPECT_EQ(c->vxs3DeleteDirectory(c, "bkt", "/d", "x\ny", nullptr, 0, nullptr), VX_E_INVALID);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
