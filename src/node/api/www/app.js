// The status page of an imnode node: asks for the API token once (kept in
// this tab's session storage), then reads the API every two seconds and
// shows the center, the counts, the routing charts, the transfers and the
// connections, with a disconnect button per user. Every text from the node
// goes into the page as text, never as markup.
'use strict';

const kTokenKey = 'imnode-api-token';
const kRefreshMs = 2000;
const kRoadColours = ['#1f77b4', '#2ca02c', '#9467bd', '#ff7f0e', '#17becf'];
const kDropColours = ['#d62728', '#8c564b', '#e377c2', '#7f7f7f', '#bcbd22', '#ff9896'];

let timer = null;
let charts = null;

const $ = (id) => document.getElementById(id);

function token() { return sessionStorage.getItem(kTokenKey); }

async function api(method, path) {
  const reply = await fetch(path, {
    method,
    headers: { 'Authorization': 'Bearer ' + token() },
    cache: 'no-store',
  });
  if (reply.status === 401) {
    signOut('the token was refused');
    throw new Error('unauthorized');
  }
  const body = await reply.json().catch(() => ({}));
  if (!reply.ok) throw new Error(body.error || ('HTTP ' + reply.status));
  return body;
}

function cell(row, text, cls) {
  const td = document.createElement('td');
  td.textContent = text === null || text === undefined ? '' : String(text);
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}

function fillPairs(table, pairs) {
  table.replaceChildren();
  for (const [name, value] of pairs) {
    const tr = document.createElement('tr');
    cell(tr, name);
    cell(tr, value);
    table.appendChild(tr);
  }
}

function showNode(node) {
  $('node-name').textContent = 'node ' + node.node_id + ' · ' + node.version;
  const c = node.center;
  $('center-state').textContent = c.connected ? 'connected' : 'not connected';
  $('center-state').className = c.connected ? 'up' : 'down';
  $('center-detail').textContent = c.connected ? c.address + ' since ' + c.since : '';
  fillPairs($('listener-counts'), Object.entries(node.connections));
  fillPairs($('bound-counts'), Object.entries(node.bound_users));
  $('transfer-counts').textContent =
      node.transfers.upload + ' up, ' + node.transfers.download + ' down';
  $('draining').hidden = !node.draining;
  $('status-line').textContent = 'up ' + node.uptime_seconds + ' s, updated ' +
      new Date().toLocaleTimeString();
}

function makeChart(canvas, names, colours) {
  return new Chart(canvas, {
    type: 'line',
    data: {
      labels: [],
      datasets: names.map((name, i) => ({
        label: name, data: [], borderColor: colours[i % colours.length],
        backgroundColor: colours[i % colours.length], pointRadius: 0, borderWidth: 1.5,
      })),
    },
    options: {
      animation: false, responsive: true, maintainAspectRatio: false,
      scales: { y: { beginAtZero: true } },
      plugins: { legend: { position: 'bottom' } },
    },
  });
}

function showHistory(history) {
  if (typeof Chart === 'undefined') return;
  if (!charts) {
    charts = {
      routed: makeChart($('routed-chart'), history.roads, kRoadColours),
      dropped: makeChart($('dropped-chart'), history.reasons, kDropColours),
    };
  }
  const labels = history.points.map((p) => p.t.substring(11, 19));
  for (const [chart, key] of [[charts.routed, 'routed'], [charts.dropped, 'dropped']]) {
    chart.data.labels = labels;
    chart.data.datasets.forEach((set, i) => { set.data = history.points.map((p) => p[key][i]); });
    chart.update();
  }
}

function showTransfers(list) {
  const body = $('transfers').tBodies[0];
  body.replaceChildren();
  for (const t of list.transfers) {
    const tr = document.createElement('tr');
    for (const v of [t.direction, t.store, t.name, t.bytes, t.size, t.connection, t.age_seconds]) cell(tr, v);
    body.appendChild(tr);
  }
}

async function act(method, path, what) {
  try {
    const done = await api(method, path);
    $('action-result').textContent = what + ': ' + done.closed + ' closed';
  } catch (e) {
    $('action-result').textContent = what + ': ' + e.message;
  }
  refresh();
}

function showConnections(list) {
  $('conn-total').textContent = '(' + list.total + ', first ' + list.connections.length + ' shown)';
  const body = $('connections').tBodies[0];
  body.replaceChildren();
  for (const c of list.connections) {
    const tr = document.createElement('tr');
    tr.dataset.id = c.id;
    if (c.user !== null) tr.dataset.user = c.user;
    for (const v of [c.id, c.listener, c.address, c.user, c.kind, c.connected_at, c.idle_seconds,
                     c.frames_in, c.bytes_in, c.frames_out, c.bytes_out, c.queued_bytes,
                     c.paused ? 'yes' : '']) {
      cell(tr, v);
    }
    const last = cell(tr, '');
    if (c.user !== null) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'disconnect';
      b.textContent = 'disconnect';
      b.addEventListener('click', () =>
          act('POST', '/v1/users/' + c.user + '/disconnect', 'user ' + c.user));
      last.appendChild(b);
    } else if (c.kind !== 'center') {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = 'close';
      b.addEventListener('click', () => act('DELETE', '/v1/connections/' + c.id, 'connection ' + c.id));
      last.appendChild(b);
    }
    body.appendChild(tr);
  }
}

function listingQuery() {
  const q = new URLSearchParams({ limit: '1000', sort: $('sort').value });
  if ($('filter-listener').value) q.set('listener', $('filter-listener').value);
  const user = $('filter-user').value.trim();
  if (/^[1-9][0-9]*$/.test(user)) q.set('user', user);
  for (const th of document.querySelectorAll('th[data-sort]')) {
    th.classList.toggle('sorted', th.dataset.sort === $('sort').value);
  }
  return '/v1/connections?' + q.toString();
}

async function refresh() {
  if (!token()) return;
  try {
    const [node, list, transfers, history] = await Promise.all([
      api('GET', '/v1/node'), api('GET', listingQuery()), api('GET', '/v1/transfers'),
      api('GET', '/v1/history'),
    ]);
    showNode(node);
    showConnections(list);
    showTransfers(transfers);
    showHistory(history);
  } catch (e) {
    if (token()) $('status-line').textContent = 'error: ' + e.message;
  }
}

function signIn() {
  $('login').hidden = true;
  $('dash').hidden = false;
  $('forget').hidden = false;
  refresh();
  if (!timer) timer = setInterval(refresh, kRefreshMs);
}

function signOut(why) {
  sessionStorage.removeItem(kTokenKey);
  if (timer) clearInterval(timer);
  timer = null;
  $('dash').hidden = true;
  $('forget').hidden = true;
  $('login').hidden = false;
  $('login-error').textContent = why || '';
  $('status-line').textContent = 'not connected';
}

document.addEventListener('DOMContentLoaded', () => {
  $('token-form').addEventListener('submit', (event) => {
    event.preventDefault();
    sessionStorage.setItem(kTokenKey, $('token').value);
    $('token').value = '';
    signIn();
  });
  $('forget').addEventListener('click', () => signOut());
  for (const id of ['filter-listener', 'filter-user', 'sort']) {
    $(id).addEventListener('change', refresh);
  }
  for (const th of document.querySelectorAll('th[data-sort]')) {
    th.addEventListener('click', () => { $('sort').value = th.dataset.sort; refresh(); });
  }
  if (token()) signIn();
});
