// kelputil serve against thirty simulated routers: router3 down, router5
// silent, router7 with another password. Six-second intervals, so that a
// few intervals fit in one test.
#include "tool_harness.h"

namespace {

const std::vector<std::string> fleet_of_30 = {"--fleet", "30", "--fault", "down:3", "--fault", "silent:5",
                                              "--fault", "password:7"};
constexpr int limit_ms = 180000;

const std::string api = "http://127.0.0.1:8750/api/v1";
// The service in the background, its log in FILE, its pid in pid.
std::string start_serve(const std::string& log) {
    return "kelputil serve -i inv.ini --into bk --interval 6s --timeout 2 -j 8 --hook-timeout 1 "
           "--on-change 'echo \"$KELPUTIL_HOST $KELPUTIL_COMMIT\" >> changes; env > hookenv' "
           "--on-failure 'sleep 30' 2> " + log + " & echo $! > pid; ";
}
// For 6.5 s, the quarter second in which each router sent its first backup
// (its log has no times), in seenK.
const std::string watch_first_backups =
    "i=0; while [ $i -lt 26 ]; do for k in $(seq 30); do [ -e seen$k ] || "
    "! grep -q 'configuration being sent' /run/fleet/router$k/messages || echo $i > seen$k; done; "
    "i=$((i+1)); sleep 0.25; done; ";
// How many backups each router has sent so far.
const std::string backup_counts =
    "for k in $(seq 30); do grep -c 'configuration being sent' /run/fleet/router$k/messages; done";
const std::string stop_serve = "kill -TERM $(cat pid); n=0; while kill -0 $(cat pid) 2>/dev/null && [ $n -lt 150 ]; "
                               "do n=$((n+1)); sleep 0.1; done; ";
std::string code_of(const std::string& args) { return "curl -s -o /dev/null -w '%{http_code} ' " + args + "; "; }

class serve : public tool_test {};

TEST_F(serve, schedule_api_signals_and_restart) {
    run_steps({
        // One interval: every host that answers is fetched, spread over it.
        {"cp $KELP_INVENTORY inv.ini; " + start_serve("log") + watch_first_backups +
             "echo \"fetched $(cat seen* | wc -l)\"; [ $(sort -u seen* | wc -l) -ge 12 ] && echo spread",
         0, {"fetched 27\nspread"}},
        {"curl -s http://127.0.0.1:8750/metrics > m; grep -E '^kelputil_host_up\\{host=\"router(1|3)\"\\}' m; "
         "grep -E '^kelputil_hosts ' m; promtool check metrics < m && echo valid",
         0, {"kelputil_host_up{host=\"router1\"} 1\nkelputil_host_up{host=\"router3\"} 0\n", "kelputil_hosts 30\n",
             "valid"}},
        // A change on one router: one commit for that host, in every view.
        {"t=$(date +%s); kelputil get-script -H 198.18.0.3 fw > fw.scr && echo '# one change' >> fw.scr && "
         "kelputil -q -H 198.18.0.3 put-script fw fw.scr && "
         "curl -s -d '' '" + api + "/hosts/router2/backup?wait=1' | jq -r '.state, .last_change >= '$t; "
         "curl -s " + api + "/hosts/router2 > h; "
         "jq -r '.history | length, (.[0].files[] | .path + \" \" + .status)' h; "
         "curl -s " + api + "/hosts/router2/diff > d; jq -r .patch d | grep '^[-+]#'; "
         "[ $(jq -r .to d) = $(jq -r .last_commit h) ] && jq -r .from d | grep -c '^[0-9a-f]\\{10\\}$'; "
         "curl -s '" + api + "/search?q=one+change' | jq -r '.matches[] | \"\\(.host) \\(.path) \\(.line)\"'; "
         "until_in KELPUTIL_HOST=router2 hookenv; grep -c '^router2 ' changes; "
         "grep -c \"^router2 $(jq -r .last_commit h)\\$\" changes; "
         "git -C bk show --name-only --format=%s HEAD; grep -c PASSWORD hookenv; "
         "grep -c 'KELPUTIL_HOST=router2' hookenv; curl -s http://127.0.0.1:8750/metrics | "
         "grep 'last_change_timestamp_seconds{host=\"router2\"}' | awk '$2 >= '$t' {print \"metric changed\"}'",
         0, {"ok\ntrue\n", "2\nconfig.dat M\nconfig/fw.scr M\n",
             "+# one change\n1\n", "router2 config/fw.scr 5\n",  "\n2\n1\nbackup router2: configuration changed\n\n"
             "router2/config.dat\nrouter2/config/fw.scr\n0\n1\nmetric changed"}},
        {"curl -s -d '' '" + api + "/hosts/router2/backup?wait=1' | jq -r '.ok, .changed, .message'; " +
             code_of("-d '' " + api + "/hosts/router1/backup"), 0, {"true\nfalse\nunchanged\n202 "}},
        // Every error has its status and says what is wrong.
        {code_of(api + "/hosts/nope") + code_of("'" + api + "/hosts/router1/diff?from=a..b'") +
             code_of(api + "/search") + code_of(api + "/hosts/router1/files/none") +
             code_of("-X DELETE " + api + "/hosts") + code_of("-d '' " + api + "/hosts/nope/backup") +
             code_of(api + "/hosts/router1/files/config/system.conf") +
             "curl -s -X PUT " + api + "/hosts | jq -r .error",
         0, {"404 400 400 404 405 404 200 ", "PUT is not allowed on /api/v1/hosts: use GET"}},
        // The down host fails, retried sooner with growing gaps; its hung hook is ended.
        {"curl -s " + api + "/hosts/router3 | jq -r '.state, .failures > 2'; "
         "grep -o 'router3: failed.*' log | grep -o 'in [0-9.]* s' | head -3 | tr '\\n' ' '; "
         "curl -s " + api + "/hosts/router7 | jq -r .last_error; grep -m1 'router3 on-failure' log",
         0, {"failed\ntrue\n", "in 0.375 s in 0.75 s in 1.5 s", "refused the password",
             "router3 on-failure: the hook ran longer than 1 s and was ended"}},
        // SIGHUP: one host leaves, one joins, nobody else is disturbed.
        {"curl -s " + api + "/hosts/router1 | jq .attempts_total > a1; sed -i '/^router30 /d' inv.ini; "
         "echo 'extra ansible_host=198.18.0.31' >> inv.ini; kill -HUP $(cat pid); until_in 'read again' log; "
         "curl -s " + api + "/hosts | jq -r '.hosts[].name' | grep -cE 'router|extra'; "
         "curl -s " + api + "/hosts | jq -r '.hosts[].name' | grep -E 'extra|router30'; "
         "[ $(curl -s " + api + "/hosts/router1 | jq .attempts_total) -le $(($(cat a1) + 1)) ] && echo undisturbed",
         0, {"30\nextra\nundisturbed"}},
        // SIGTERM mid-run: a clean repository; a restart keeps every host's state, with no burst.
        // While it waits for them, no backup is taken and health says so.
        {"curl -s -d '' " + api + "/hosts/router5/backup > /dev/null; sleep 0.3; kill -TERM $(cat pid); sleep 0.2; " +
             code_of("-d '' " + api + "/hosts/router1/backup") + code_of("http://127.0.0.1:8750/healthz") + stop_serve +
             "sed -n '/stopping/,$p' log | grep -c 'router5: failed'; tail -1 log; "
             "git -C bk status --porcelain | wc -l; git -C bk fsck && echo fsck clean",
         0, {"409 503 1\n", "kelputil serve: stopped\n0\n", "fsck clean"}},
        {backup_counts + " > before; " + start_serve("log2") + "sleep 1; curl -s " + api +
             "/hosts | jq -r '.hosts[] | select(.name == \"router1\") | .state'; curl -s " + api +
             "/hosts | jq '[.hosts[] | select(.attempts_total == 0)] | length'; " +
             backup_counts + " | paste - before | "
             "awk '$1 > $2 {n++} END {print (n <= 10 ? \"no burst\" : \"burst of \" n)}'; " + stop_serve,
         0, {"ok\n0\nno burst"}},
    }, fleet_of_30, limit_ms);
}

// The API leaves loopback only with a token and TLS; with a token, every
// request but /healthz and /metrics needs it.
TEST_F(serve, token_and_tls) {
    run_steps({
        {"kelputil serve -i $KELP_INVENTORY --into bk --listen 0.0.0.0:8751", 1,
         {"--listen 0.0.0.0:8751 is reachable from other machines: it needs --token-file and --tls-cert"}},
        {"echo 0123456789abcdef0123 > tok; chmod 644 tok; kelputil serve -i $KELP_INVENTORY --into bk --token-file tok",
         1, {"the token file tok has mode 0644, readable by others: chmod 600 tok"}},
        {"chmod 600 tok; kelputil serve -i $KELP_INVENTORY --into bk --token-file tok 2> log & echo $! > pid; "
         "until_in 'API on' log; " + code_of(api + "/hosts") +
             code_of("-H 'Authorization: Bearer wrong' " + api + "/hosts") +
             code_of("-H 'Authorization: Bearer 0123456789abcdef0124' " + api + "/hosts") +
             code_of("-H 'Authorization: Bearer 1123456789abcdef0123' " + api + "/hosts") +
             code_of("-H \"Authorization: Bearer $(cat tok)\" " + api + "/hosts") +
             code_of("http://127.0.0.1:8750/healthz") + code_of("http://127.0.0.1:8750/metrics") +
             code_of("http://127.0.0.1:8750/") +
             "curl -sI http://127.0.0.1:8750/ | grep -c '^Content-Security-Policy: '; " + stop_serve,
         0, {"401 401 401 401 200 200 200 200 1\n"}},
        {"openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 1 -subj /CN=kelp 2>/dev/null; "
         "kelputil serve -i $KELP_INVENTORY --into bk --token-file tok --tls-cert c.pem --tls-key k.pem "
         "--listen 198.18.0.1:8753 2> tls.log & echo $! > pid; until_in 'API on' tls.log; " +
             code_of("-k -H \"Authorization: Bearer $(cat tok)\" https://198.18.0.1:8753/api/v1/hosts") +
             code_of("http://198.18.0.1:8753/api/v1/hosts") + stop_serve + "cat log tls.log | grep -c \"$(cat tok)\"",
         1, {"200 000 0"}},
    }, {"--fleet", "2"}, limit_ms);
}

// One writer per repository, and a push remote that accepts and never
// answers: backups go on beside the hung push, a second service and a fleet
// backup are refused, and SIGTERM ends it all at once. The repository was
// begun by hand with --scripts, which the service keeps.
TEST_F(serve, one_writer_and_a_push_that_hangs) {
    const std::string pushing = "n=0; until pgrep -f '^kelputil-serve --internal-push' > /dev/null || [ $n -gt 150 ]; "
                                "do n=$((n+1)); sleep 0.1; done; ";
    const std::string hang = "python3 -c 'import socket\ns = socket.create_server((\"127.0.0.1\", 9419))\n"
                             "open(\"up\", \"w\").write(\"up\")\nc = []\nwhile True: c.append(s.accept())' & ";
    run_steps({
        {"kelputil -q fleet backup --into bk --scripts && kelputil get-script -H 198.18.0.2 fw > fw.scr && "
         "echo '# changed' >> fw.scr && kelputil -q -H 198.18.0.2 put-script fw fw.scr; " + hang + "until_in up up; "
         "sh -c 'kelputil serve -i $KELP_INVENTORY --into bk --interval 2s --push http://127.0.0.1:9419/x.git "
         "--push-timeout 8 2> log & echo $! > pid; wait $!; echo $? > served' & " + pushing +
             "a=$(grep -c 'backed up' log); n=0; until [ $(grep -c 'backed up' log) -ge $((a + 3)) ] || [ $n -gt 60 ]; "
             "do n=$((n+1)); sleep 0.1; done; pgrep -f '^kelputil-serve --internal-push' > /dev/null && "
             "[ $(grep -c 'backed up' log) -ge $((a + 3)) ] && echo 'backed up beside the push'",
         0, {"backed up beside the push"}},
        {"until_in 'no end within' log; grep -m1 'no end within' log; "
         "timeout 5 kelputil serve -i $KELP_INVENTORY --into bk --listen 127.0.0.1:8751; echo \"second $?\"; "
         "kelputil fleet backup --into bk; echo \"fleet $?\"; [ -d bk/.git/kelputil-staging-serve ] && "
         "curl -s -d '' '" + api + "/hosts/router2/backup?wait=1' | jq -r .ok",
         0, {"pushing to http://127.0.0.1:9419/x.git: no end within 8 s (--push-timeout): the push was ended; trying "
             "again in ", "another kelputil serve (pid ", ") writes the backups in bk: stop it first, or give another "
             "--into\nsecond 1\n", "bk is kept by kelputil serve (pid ", "): ask it for a backup instead: curl -X POST "
             "http://127.0.0.1:8750/api/v1/hosts/HOST/backup (or stop the service)\nfleet 1\ntrue\n"}},
        {pushing + "t=$(date +%s); kill -TERM $(cat pid); n=0; until [ -s served ] || [ $n -gt 150 ]; do "
         "n=$((n+1)); sleep 0.1; done; echo \"exit $(cat served) in $(($(date +%s) - t < 15))\"; "
         "pgrep -fc '^kelputil-serve --internal-push'; for c in $(grep -o 'changed: commit [0-9a-f]*' log | "
         "cut -d' ' -f3); do git -C bk merge-base --is-ancestor $c HEAD || echo lost $c; done; "
         "git -C bk log -1 --format=%s -- router1; git -C bk ls-tree -r --name-only HEAD router1/scripts | wc -l; "
         "git -C bk status --porcelain; git -C bk fsck && echo fsck clean",
         0, {"exit 0 in 1\n0\nbackup router1: configuration changed\n4\n", "fsck clean", "!lost"}},
    }, {"--fleet", "3"}, limit_ms);
}

// The same settings from a file; each commit pushed to a bare repository,
// and a remote that is not there retried without holding up backups.
TEST_F(serve, config_file_and_push) {
    run_steps({
        {"printf 'inventory = %s\\ninto = bk\\nlisten = \"0.0.0.0:8751\"\\n' $KELP_INVENTORY > serve.conf; "
         "kelputil serve --config serve.conf", 1, {"--listen 0.0.0.0:8751 is reachable from other machines"}},
        {"git init -q --bare remote.git; printf 'inventory = %s\\ninto = bk\\ninterval = 2s\\npush = remote.git\\n"
         "push-branch = east\\npush-timeout = 5s\\nscripts = true\\n' $KELP_INVENTORY > "
         "serve.conf; kelputil serve --config serve.conf 2> log & echo $! > pid; "
         "n=0; until [ \"$(git -C remote.git log --format=%s east 2>/dev/null | wc -l)\" = 2 ] || [ $n -gt 100 ]; do "
         "n=$((n+1)); sleep 0.1; done; " + stop_serve + "git -C remote.git log --format=%s east | sort; "
         "git -C remote.git ls-tree -r --name-only east router1/scripts | wc -l",
         0, {"backup router1: configuration changed\nbackup router2: configuration changed\n4\n"}},
        {"kelputil serve -i $KELP_INVENTORY --into bk2 --interval 2s --push missing.git --listen 127.0.0.1:8754 "
         "2> push.log & echo $! > pid; until_in 'trying again' push.log; until_in 'router2: backed up' push.log; " +
             stop_serve + "cat push.log",
         0, {"the push remote missing.git does not exist: create it with git init --bare missing.git; "
             "trying again in 5 s", "router1: backed up, changed"}},
        // A remote that takes the pack and refuses the branch (its pre-receive hook says no).
        {"git init -q --bare no.git && printf '#!/bin/sh\\nexit 1\\n' > no.git/hooks/pre-receive && "
         "chmod +x no.git/hooks/pre-receive; git daemon --base-path=. --export-all --enable=receive-pack "
         "--listen=127.0.0.1 --port=9418 2>/dev/null & d=$!; sleep 0.5; kelputil serve -i $KELP_INVENTORY --into bk7 "
         "--interval 2s --push git://127.0.0.1:9418/no.git --listen 127.0.0.1:8755 2> no.log & echo $! > pid; "
         "until_in 'refused' no.log; curl -s http://127.0.0.1:8755/metrics | "
         "grep -E '^kelputil_push_(failures_total|last_success_timestamp_seconds) '; " + stop_serve + "kill $d; "
         "grep -o 'refused refs/heads/[a-z]*: .*;' no.log | head -1",
         0, {"kelputil_push_last_success_timestamp_seconds 0\nkelputil_push_failures_total 1",
             "refused refs/heads/master: pre-receive hook declined;"}},
        // No prompt: a systemd credential, or a host that fails saying what to set.
        {"mkdir -m 700 creds; echo pw > creds/password; chmod 600 creds/password; "
         "env -u KELPUTIL_PASSWORD CREDENTIALS_DIRECTORY=$PWD/creds kelputil serve -i $KELP_INVENTORY --into bk4 "
         "--interval 2s 2> cred.log & echo $! > pid; until_in 'router2: backed up' cred.log; " + stop_serve +
             "env -u KELPUTIL_PASSWORD kelputil serve -i $KELP_INVENTORY --into bk5 2> none.log & echo $! > pid; "
             "until_in 'router1: failed' none.log; " + stop_serve + "cat cred.log none.log",
         0, {"router2: backed up, changed",
             "router1: failed (no password: set KELPUTIL_PASSWORD, give --password-file FILE, or a systemd "
             "credential 'password')"}},
        // The web page, in a real browser, shows a host as the service has it.
        {"kelputil serve -i $KELP_INVENTORY --into bk6 --interval 2s 2> web.log & echo $! > pid; "
         "until_in 'router2: backed up' web.log; HOME=$PWD timeout 60 chromium --headless --no-sandbox "
         "--disable-gpu --virtual-time-budget=5000 --dump-dom 'http://127.0.0.1:8750/#/hosts/router2' 2>/dev/null "
         "| sed 's/<[^>]*>/ /g' | tr -s ' \\n' ' '; " + stop_serve,
         0, {"State ok Last error none", "Address 198.18.0.3",
             "Model simulated kelp-v3 router Firmware kelp-v3 router firmware",
             "backup router2: configuration changed config.dat"}},
        // A real Prometheus scrapes the service: one series per host.
        {"kelputil serve -i $KELP_INVENTORY --into bk3 --interval 2s 2> log & echo $! > pid; "
         "printf 'scrape_configs:\\n  - job_name: kelputil\\n    scrape_interval: 1s\\n    static_configs:\\n"
         "      - targets: [\"127.0.0.1:8750\"]\\n' > prom.yml; prometheus --config.file=prom.yml "
         "--storage.tsdb.path=tsdb --web.listen-address=127.0.0.1:9090 2> prom.log & p=$!; n=0; "
         "q=http://127.0.0.1:9090/api/v1/query?query=kelputil_host_up; "
         "until [ \"$(curl -s $q | jq '.data.result | length' 2>/dev/null)\" = 2 ] || [ $n -gt 200 ]; do "
         "n=$((n+1)); sleep 0.1; done; curl -s $q | jq -r '.data.result[].metric.host' | sort; kill $p; " + stop_serve,
         0, {"router1\nrouter2\n"}},
    }, {"--fleet", "2"}, limit_ms);
}

}  // namespace
