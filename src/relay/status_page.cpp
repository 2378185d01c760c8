// Status page. See status_page.h.
//
// The record is small and fixed-size, so a reader copies all of it under the
// lock and renders outside it; the main loop never waits on a slow page.
#include "relay/status_page.h"

#include "core/endpoints.h"
#include "core/util.h"

#include <cstring>
#include <mutex>

namespace {

// Polls /status every three seconds. Every text from the record goes in as a
// text node, never as markup: names come from the chat service.
//
// The page has to fit a 1024-pixel screen without wrapping a cell, so cells
// never wrap and the three names (server, channel, voice channel) are cut
// with an ellipsis, the whole name in the cell's tooltip. A Mac is named by
// its address alone: the port changes with every connection and says nothing
// to a person. A poll that fails or takes more than five seconds means the
// relay stopped answering: the page says so and since when, and greys the
// figures it still shows, until a poll succeeds again. The figures stay
// hidden until the first answer, so the page never shows empty labels.
const char STATUS_HTML[] = R"HTML(<!DOCTYPE html>
<html>
<meta charset="utf-8">
<title>Velloran Relay status</title>
<style>
body{background:#313338;color:#fff;font-family:system-ui,sans-serif}
.card{background:#2b2d31;border-radius:12px;padding:24px;max-width:920px;margin:0 auto}
.point{font-size:1.2em}.point b{color:#57f28d}
dt{color:#b5bac1;float:left;width:8em}dd{margin:0 0 6px 8em}
table{border-collapse:collapse;margin-top:12px}
th,td{text-align:left;padding:6px 8px;border-bottom:1px solid #3f4147;white-space:nowrap}
td.server,td.channel,td.voice{max-width:130px;overflow:hidden;text-overflow:ellipsis}
th{color:#b5bac1;font-weight:normal}
.ready{color:#57f28d}.connecting,.reconnecting,.joining{color:#f0b232}.offline{color:#b5bac1}
.stopped{color:#f23f43;background:rgba(242,63,67,.2);padding:12px;border-radius:8px}
.stale{opacity:.5}
</style>
<div class="card">
<h1>Velloran Relay</h1>
<p class="point" id="point" hidden>Point your Mac at <b id="address"></b></p>
<p class="stopped" id="stopped" hidden></p>
<div id="figures" hidden>
<dl><dt>Version</dt><dd id="version"></dd><dt>Uptime</dt><dd id="uptime"></dd>
<dt>Account</dt><dd id="account"></dd><dt>Macs</dt><dd id="count"></dd></dl>
<p id="nomac" hidden>No Mac connected. Start the client on your Mac and connect it to the address above.</p>
<table id="table" hidden><thead><tr><th>Mac</th><th>System</th><th>Screen</th><th>Gateway</th>
<th>Server</th><th>Channel</th><th>Voice</th></tr></thead><tbody id="macs"></tbody></table>
</div>
</div>
<script>
var D=document,down=null;
function $(id){return D.getElementById(id)}
function set(id,s){$(id).textContent=s}
function two(n){return(n<10?'0':'')+n}
function uptime(s){var d=Math.floor(s/86400),h=Math.floor(s/3600)%24,m=Math.floor(s/60)%60;
return(d?d+' d ':'')+two(h)+':'+two(m)+':'+two(s%60)}
function named(x){return x?(x.name||x.id):'-'}
function cell(tr,s,cls){var td=D.createElement('td');td.textContent=s;td.title=s;if(cls)td.className=cls;tr.appendChild(td)}
function show(s){down=null;$('stopped').hidden=true;$('figures').className='';$('figures').hidden=false;
$('point').hidden=!s.mac_address;set('address',s.mac_address);
set('version',s.version);set('uptime',uptime(s.uptime_s));set('account',s.account||'-');
set('count',s.macs.length+(s.state=='running'?'':' ('+s.state+')'));
$('nomac').hidden=s.macs.length>0;$('table').hidden=s.macs.length==0;
var body=$('macs'),rows=[];
s.macs.forEach(function(m){var tr=D.createElement('tr');tr.className='mac';
cell(tr,m.address.replace(/:[0-9]+$/,''),'address');cell(tr,m.system?'System '+m.system:'-','system');
cell(tr,m.screen?m.screen.width+'\u00d7'+m.screen.height+', '+m.screen.depth+'-bit':'-','screen');
cell(tr,m.gateway,'gateway '+m.gateway);cell(tr,named(m.server),'server');cell(tr,named(m.channel),'channel');
cell(tr,m.voice?m.voice.state+': '+named(m.voice.channel):'-','voice');rows.push(tr)});
body.replaceChildren.apply(body,rows)}
function lost(){if(!down){down=new Date();$('figures').className='stale'}
set('stopped','The relay stopped answering at '+down.toLocaleTimeString()+
'. The figures below are from before then; this page carries on trying.');$('stopped').hidden=false}
function poll(){var c=new AbortController(),t=setTimeout(function(){c.abort()},5000);
fetch('/status',{signal:c.signal,cache:'no-store'}).then(function(r){if(!r.ok)throw r.status;return r.json()})
.then(show).catch(lost).finally(function(){clearTimeout(t)})}
poll();setInterval(poll,3000);
</script>
</html>
)HTML";

std::mutex s_lock;
status_page_record s_record; // guarded by s_lock
int s_published;             // guarded by s_lock
char s_mac_address[64];      // guarded by s_lock

const char *gateway_name(int state) {
    switch (state) {
    case STATUS_GATEWAY_CONNECTING:
        return "connecting";
    case STATUS_GATEWAY_READY:
        return "ready";
    case STATUS_GATEWAY_RECONNECTING:
        return "reconnecting";
    default:
        return "offline";
    }
}

// {"id": ..., "name": ...}, or null without an ID; a missing name is null.
cJSON *named_id(const char *id, const char *name) {
    if (!id[0]) return cJSON_CreateNull();
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "id", id);
    if (name[0])
        cJSON_AddStringToObject(o, "name", name);
    else
        cJSON_AddNullToObject(o, "name");
    return o;
}

cJSON *mac_json(const status_page_mac &m) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "address", m.address);
    if (m.has_handshake) {
        char system[16];
        snprintf(system, sizeof system, "%u.%u", m.system_major, m.system_minor);
        cJSON_AddStringToObject(o, "system", system);
        cJSON *screen = cJSON_AddObjectToObject(o, "screen");
        cJSON_AddNumberToObject(screen, "width", m.screen_width);
        cJSON_AddNumberToObject(screen, "height", m.screen_height);
        cJSON_AddNumberToObject(screen, "depth", m.screen_depth);
    } else {
        cJSON_AddNullToObject(o, "system");
        cJSON_AddNullToObject(o, "screen");
    }
    cJSON_AddStringToObject(o, "gateway", gateway_name(m.gateway));
    cJSON_AddItemToObject(o, "server", named_id(m.server_id, m.server_name));
    cJSON_AddItemToObject(o, "channel", named_id(m.channel_id, m.channel_name));
    if (m.voice == STATUS_VOICE_NONE) {
        cJSON_AddNullToObject(o, "voice");
    } else {
        cJSON *voice = cJSON_AddObjectToObject(o, "voice");
        cJSON_AddStringToObject(voice, "state",
                                m.voice == STATUS_VOICE_CONNECTED ? "connected" : "joining");
        cJSON_AddItemToObject(voice, "channel", named_id(m.voice_channel_id, m.voice_channel_name));
    }
    return o;
}

} // namespace

void status_page_publish(const status_page_record *record) {
    if (!record) return;
    std::lock_guard<std::mutex> lock(s_lock);
    s_record = *record;
    if (s_record.mac_count < 0) s_record.mac_count = 0;
    if (s_record.mac_count > STATUS_PAGE_MACS_MAX) s_record.mac_count = STATUS_PAGE_MACS_MAX;
    s_published = 1;
}

void status_page_clear(void) {
    std::lock_guard<std::mutex> lock(s_lock);
    s_record = status_page_record{};
    s_published = 0;
}

void status_page_set_mac_address(const char *address) {
    std::lock_guard<std::mutex> lock(s_lock);
    safe_strcpy(s_mac_address, address);
}

int status_page_running(void) {
    std::lock_guard<std::mutex> lock(s_lock);
    return s_published;
}

std::string status_page_json(uint64_t now_ms) {
    status_page_record record;
    int published;
    char mac_address[sizeof s_mac_address];
    {
        std::lock_guard<std::mutex> lock(s_lock);
        record = s_record;
        published = s_published;
        memcpy(mac_address, s_mac_address, sizeof mac_address);
    }
    json_ptr o(cJSON_CreateObject());
    if (!o) return "";
    cJSON_AddStringToObject(o.get(), "version", VL_VERSION);
    cJSON_AddStringToObject(o.get(), "state", published ? "running" : "starting");
    uint64_t up = published && now_ms > record.started_ms ? now_ms - record.started_ms : 0;
    cJSON_AddNumberToObject(o.get(), "uptime_s", (double)(up / 1000));
    cJSON_AddStringToObject(o.get(), "account", record.account);
    cJSON_AddStringToObject(o.get(), "mac_address", mac_address);
    cJSON *macs = cJSON_AddArrayToObject(o.get(), "macs");
    for (int i = 0; i < record.mac_count; i++)
        cJSON_AddItemToArray(macs, mac_json(record.macs[i]));
    json_text_ptr text(cJSON_PrintUnformatted(o.get()));
    return text ? std::string(text.get()) : std::string();
}

const char *status_page_html(void) {
    return STATUS_HTML;
}
