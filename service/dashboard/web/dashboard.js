// The dashboard page: asks the service's JSON API and draws what it answers.
// Every chart's canvas also carries what it drew (data-labels, data-values)
// so that a test, or a curious reader, can check the numbers.
'use strict';

const palette = ['#2563eb', '#16a34a', '#ea580c', '#9333ea', '#0891b2', '#dc2626', '#ca8a04',
                 '#4b5563', '#db2777', '#65a30d'];
const charts = {};
let tailAfter = 0;
let tailTimer = null;

function filterQuery(extra) {
  const params = new URLSearchParams();
  for (const name of ['product', 'from', 'to']) {
    const value = document.getElementById(name).value;
    if (value) params.set(name, value);
  }
  for (const [name, value] of Object.entries(extra || {})) params.set(name, String(value));
  const text = params.toString();
  return text ? '?' + text : '';
}

async function api(endpoint, extra) {
  const response = await fetch('api/' + endpoint + filterQuery(extra),
                               {credentials: 'same-origin', cache: 'no-store'});
  const body = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(endpoint + ': ' + (body.error || response.status));
  return body;
}

function record(canvas, labels, datasets) {
  canvas.dataset.labels = JSON.stringify(labels);
  canvas.dataset.values = JSON.stringify(
      Object.fromEntries(datasets.map((set) => [set.label, set.data])));
}

function draw(id, type, labels, datasets, options) {
  const canvas = document.getElementById(id);
  if (charts[id]) charts[id].destroy();
  datasets.forEach((set, i) => {
    const colour = set.colour || palette[i % palette.length];
    set.backgroundColor = type === 'line' ? colour + '33' : colour;
    set.borderColor = colour;
    set.borderWidth = type === 'line' ? 2 : 0;
    delete set.colour;
  });
  charts[id] = new Chart(canvas, {
    type,
    data: {labels, datasets},
    options: Object.assign({
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      plugins: {legend: {display: datasets.length > 1, position: 'bottom'}},
      scales: {y: {beginAtZero: true, ticks: {precision: 0}}},
    }, options || {}),
  });
  record(canvas, labels, datasets);
}

function horizontal(id, rows, labelOf, label) {
  draw(id, 'bar', rows.map(labelOf), [{label, data: rows.map((row) => row.events)}], {
    indexAxis: 'y',
    scales: {x: {beginAtZero: true, ticks: {precision: 0}}},
  });
}

function named(text) {
  return text === null || text === '' ? '(none)' : text;
}

function setText(id, value) {
  const element = document.getElementById(id);
  element.textContent = Number(value).toLocaleString('en');
  element.dataset.value = String(value);
}

function duration(ms) {
  if (ms === null) return '–';
  if (ms < 1) return '< 1 ms';
  if (ms < 1000) return Math.round(ms) + ' ms';
  return (ms / 1000).toFixed(1) + ' s';
}

// ioreg's model names carry the brand already (MacBookPro16,1); elsewhere
// brand and model are both "PC".
function deviceName(row) {
  const brand = named(row.brand);
  const model = named(row.model);
  return model === brand || model.startsWith(brand) ? model : brand + ' ' + model;
}

function cell(row, text, numeric) {
  const td = row.insertCell();
  td.textContent = text === null || text === undefined ? '' : String(text);
  td.title = td.textContent;
  if (numeric) td.className = 'num';
}

async function loadProducts() {
  const select = document.getElementById('product');
  const chosen = select.value;
  const {products} = await api('products', {});
  while (select.options.length > 1) select.remove(1);
  for (const row of products) {
    if (row.product === null) continue;
    const option = new Option(row.product + ' (' + row.events + ')', row.product);
    select.add(option);
  }
  select.value = chosen;
  setText('total-products', products.filter((row) => row.product !== null).length);
}

async function loadCharts() {
  const [summary, daily, launches, versions, brands, models, categories, actions, corefuncs] =
      await Promise.all(['summary', 'daily', 'launches', 'versions', 'brands', 'models',
                         'categories', 'actions', 'corefuncs'].map((name) => api(name)));
  setText('total-events', summary.events);
  setText('total-users', summary.users);
  setText('total-first-starts', summary.firstStarts);

  draw('chart-daily', 'line', daily.days.map((d) => d.day), [
    {label: 'events', data: daily.days.map((d) => d.events)},
    {label: 'users', data: daily.days.map((d) => d.users)},
    {label: 'first starts', data: daily.days.map((d) => d.firstStarts)},
  ]);
  draw('chart-launches', 'bar', launches.days.map((d) => d.day), [
    {label: 'install', data: launches.days.map((d) => d.install)},
    {label: 'update', data: launches.days.map((d) => d.update)},
    {label: 'icon', data: launches.days.map((d) => d.icon)},
  ], {scales: {x: {stacked: true}, y: {stacked: true, beginAtZero: true, ticks: {precision: 0}}}});
  horizontal('chart-versions', versions.versions, (r) => named(r.version), 'events');
  horizontal('chart-brands', brands.brands, (r) => named(r.brand), 'events');
  horizontal('chart-models', models.models, deviceName, 'events');
  horizontal('chart-categories', categories.categories, (r) => named(r.category), 'events');
  horizontal('chart-actions', actions.actions,
             (r) => named(r.category) + ' / ' + named(r.action), 'events');

  const functions = corefuncs.functions;
  draw('chart-corefuncs', 'bar', functions.map((f) => f.name),
       [{label: 'mean seconds', data: functions.map((f) => f.meanMs === null ? 0 : f.meanMs / 1000)}],
       {indexAxis: 'y', scales: {x: {beginAtZero: true}}});
  const body = document.querySelector('#corefuncs tbody');
  body.replaceChildren();
  for (const f of functions) {
    const row = body.insertRow();
    row.dataset.name = f.name;
    row.dataset.completed = String(f.completed);
    row.dataset.meanMs = String(f.meanMs);
    cell(row, f.name);
    cell(row, f.starts, true);
    cell(row, f.ends, true);
    cell(row, f.completed, true);
    cell(row, duration(f.meanMs), true);
    cell(row, duration(f.minMs), true);
    cell(row, duration(f.maxMs), true);
  }
}

async function pollTail() {
  const state = document.getElementById('tail-state');
  try {
    const {documents} = await api('latest', {after: tailAfter, limit: 50});
    const body = document.querySelector('#tail tbody');
    const fresh = tailAfter > 0;
    for (const doc of documents.slice().reverse()) {
      const row = body.insertRow(0);
      row.dataset.id = String(doc.id);
      if (fresh) row.className = 'fresh';
      cell(row, doc.id, true);
      cell(row, new Date(doc.receivedMs).toISOString().replace('T', ' ').slice(0, 19));
      cell(row, doc.product);
      cell(row, doc.version);
      cell(row, doc.category);
      cell(row, doc.action);
      cell(row, doc.eventType);
      cell(row, doc.pid);
    }
    while (body.rows.length > 50) body.deleteRow(body.rows.length - 1);
    if (documents.length) tailAfter = Math.max(tailAfter, documents[0].id);
    state.textContent = 'live, updated ' + new Date().toISOString().slice(11, 19) + ' UTC';
  } catch (error) {
    state.textContent = 'not updating: ' + error.message;
  }
}

function restartTail() {
  if (tailTimer) clearInterval(tailTimer);
  tailAfter = 0;
  document.querySelector('#tail tbody').replaceChildren();
  return pollTail().then(() => { tailTimer = setInterval(pollTail, 2000); });
}

async function refresh() {
  const status = document.getElementById('status');
  document.body.dataset.state = 'loading';
  status.textContent = '';
  try {
    await loadProducts();
    await Promise.all([loadCharts(), restartTail()]);
    document.body.dataset.state = 'ready';
  } catch (error) {
    status.textContent = error.message;
    document.body.dataset.state = 'error';
  }
}

document.addEventListener('DOMContentLoaded', () => {
  const params = new URLSearchParams(location.search);
  for (const name of ['from', 'to']) {
    if (params.get(name)) document.getElementById(name).value = params.get(name);
  }
  if (params.get('product')) {
    const select = document.getElementById('product');
    select.add(new Option(params.get('product'), params.get('product')));
    select.value = params.get('product');
  }
  document.getElementById('filters').addEventListener('submit', (event) => {
    event.preventDefault();
    refresh();
  });
  refresh();
});
