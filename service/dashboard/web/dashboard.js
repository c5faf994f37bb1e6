// The dashboard page: asks the service's API and draws what it answers.
// Every chart's canvas also carries what it drew (data-labels, data-values)
// and a table of the same numbers follows it, for readers who cannot see
// the chart and for tests.
//
// The filter in the address is the filter shown and used: Apply writes it
// there, back and forward read it back, and every request and the live tail
// use only what was applied. A newer load makes every older one stale: its
// requests are aborted, its answers dropped and its tail stops.
'use strict';

const palette = ['#2563eb', '#16a34a', '#ea580c', '#9333ea', '#0891b2', '#dc2626', '#ca8a04',
                 '#4b5563', '#db2777', '#65a30d'];
const filterKeys = ['product', 'version', 'brand', 'category', 'action', 'from', 'to', 'tz',
                    'internal'];
const defaultDays = 30;
const tailPeriodMs = 2000;
const retryMaxMs = 30000;
const warehousePeriodMs = 5000;

const charts = {};
const page = {
  filter: null,       // the applied filter
  generation: 0,      // of the latest load; anything older is stale
  controller: null,   // aborts the requests of the previous load
  tailTimer: null,
  tailAfter: 0,
  retryTimer: null,
  retryMs: 0,
  storeEmpty: false,  // the store holds no document at all
  noneMatch: false,   // none matches the applied filter
  products: [],
  adoptionProduct: '',
  drill: null,        // {category, action} while the drill-down is open
};

class ApiError extends Error {
  constructor(endpoint, status, message) {
    super(endpoint + ': ' + message);
    this.status = status; // 0: no answer at all
  }
  get storeDown() { return this.status === 0 || this.status >= 500; }
}

// ---- the filter and the address

function isoDay(date) {
  return date.toISOString().slice(0, 10);
}

function todayIn(tz) {
  try {
    // en-CA writes days as YYYY-MM-DD.
    return new Intl.DateTimeFormat('en-CA', {timeZone: tz || 'UTC', year: 'numeric',
                                             month: '2-digit', day: '2-digit'}).format(new Date());
  } catch (error) {
    return isoDay(new Date());
  }
}

function addDays(day, count) {
  const date = new Date(day + 'T00:00:00Z');
  date.setUTCDate(date.getUTCDate() + count);
  return isoDay(date);
}

// The address without dates opens on the last 30 days; "from=&to=" is all time.
function filterFromAddress() {
  const params = new URLSearchParams(location.search);
  const filter = {};
  for (const key of filterKeys) filter[key] = (params.get(key) || '').trim();
  if (filter.internal !== '1') filter.internal = '';
  if (!params.has('from') && !params.has('to')) {
    filter.to = todayIn(filter.tz);
    filter.from = addDays(filter.to, 1 - defaultDays);
  }
  return filter;
}

function addressOf(filter) {
  const params = new URLSearchParams();
  for (const key of filterKeys) {
    if (filter[key] || key === 'from' || key === 'to') params.set(key, filter[key]);
  }
  return '?' + params.toString();
}

function filterFromForm() {
  const filter = {};
  for (const key of filterKeys) {
    const input = document.getElementById(key);
    filter[key] = input.type === 'checkbox' ? (input.checked ? '1' : '') : input.value.trim();
  }
  return filter;
}

function sameFilter(a, b) {
  return filterKeys.every((key) => a[key] === b[key]);
}

function ensureOption(select, value, text) {
  if (![...select.options].some((option) => option.value === value)) {
    select.add(new Option(text || value, value));
  }
}

function showFilter(filter) {
  for (const key of filterKeys) {
    const input = document.getElementById(key);
    if (input.type === 'checkbox') {
      input.checked = filter[key] === '1';
    } else {
      if (input.tagName === 'SELECT' && filter[key]) ensureOption(input, filter[key]);
      input.value = filter[key];
    }
  }
  const parts = [filter.product || 'all products'];
  for (const key of ['version', 'brand', 'category', 'action']) {
    if (filter[key]) parts.push(key + ' ' + filter[key]);
  }
  if (filter.from || filter.to) {
    parts.push((filter.from || 'the first day') + ' to ' + (filter.to || 'today'));
  } else {
    parts.push('all time');
  }
  parts.push('days in ' + (filter.tz || 'UTC'));
  if (filter.internal) parts.push('with core-function marks');
  document.getElementById('applied').textContent = 'Showing ' + parts.join(' · ');
  markUnapplied();
}

function markUnapplied() {
  const form = document.getElementById('filters');
  const unapplied = !!page.filter && !sameFilter(filterFromForm(), page.filter);
  form.dataset.unapplied = unapplied ? '1' : '';
  document.getElementById('unapplied').hidden = !unapplied;
}

// ---- the API

function queryOf(filter, extra) {
  const params = new URLSearchParams();
  for (const key of filterKeys) {
    if (filter && filter[key]) params.set(key, filter[key]);
  }
  for (const [name, value] of Object.entries(extra || {})) {
    if (value === null || value === undefined) params.delete(name);
    else params.set(name, String(value));
  }
  const text = params.toString();
  return text ? '?' + text : '';
}

async function api(endpoint, filter, extra, signal) {
  let response;
  try {
    response = await fetch('api/' + endpoint + queryOf(filter, extra),
                           {credentials: 'same-origin', cache: 'no-store', signal});
  } catch (error) {
    if (error.name === 'AbortError') throw error;
    throw new ApiError(endpoint, 0, 'the service does not answer');
  }
  const body = await response.json().catch(() => ({}));
  if (!response.ok) {
    throw new ApiError(endpoint, response.status,
                       response.status === 404 ? 'this service does not answer it yet'
                                               : body.error || 'HTTP ' + response.status);
  }
  return body;
}

// ---- drawing

function named(text) {
  return text === null || text === undefined || text === '' ? '(none)' : String(text);
}

function formatNumber(value) {
  return value === null || value === undefined ? '–' : Number(value).toLocaleString('en');
}

function duration(ms) {
  if (ms === null || ms === undefined) return '–';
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

function percent(rate) {
  return rate === null || rate === undefined ? '–' : Math.round(rate * 100) + ' %';
}

function cell(row, text, numeric, header) {
  const td = header ? document.createElement('th') : row.insertCell();
  if (header) {
    td.scope = 'row';
    row.append(td);
  }
  td.textContent = text === null || text === undefined ? '' : String(text);
  if (numeric) td.className = 'num';
  return td;
}

function figureOf(element) {
  return element.closest('figure, .panel');
}

function setFigureState(figure, state, message) {
  figure.dataset.state = state;
  let note = figure.querySelector(':scope > .figure-error');
  if (state === 'error') {
    if (!note) {
      note = document.createElement('p');
      note.className = 'figure-error';
      figure.append(note);
    }
    note.textContent = 'Cannot show this: ' + message;
  } else if (note) {
    note.remove();
  }
}

// The table after a chart, with the same numbers: the chart's text
// alternative, and what a keyboard reaches to open a drill-down.
function numbersTable(canvas, labels, datasets, options) {
  const figure = figureOf(canvas);
  let details = figure.querySelector(':scope > details.numbers');
  if (!details) {
    details = document.createElement('details');
    details.className = 'numbers';
    const summary = document.createElement('summary');
    summary.textContent = 'Numbers as a table';
    details.append(summary);
    const scroll = document.createElement('div');
    scroll.className = 'scroll';
    scroll.append(document.createElement('table'));
    details.append(scroll);
    canvas.parentElement.after(details);
    canvas.setAttribute('aria-describedby', (details.id = canvas.id + '-numbers'));
  }
  const table = details.querySelector('table');
  table.replaceChildren();
  table.createCaption().textContent = figure.querySelector('figcaption, h2').firstChild.textContent.trim();
  const head = table.createTHead().insertRow();
  const corner = document.createElement('th');
  corner.scope = 'col';
  corner.textContent = options.axisName || '';
  head.append(corner);
  for (const set of datasets) {
    const th = document.createElement('th');
    th.scope = 'col';
    th.className = 'num';
    th.textContent = set.label;
    head.append(th);
  }
  const body = table.createTBody();
  labels.forEach((label, i) => {
    const row = body.insertRow();
    const th = cell(row, '', false, true);
    if (options.onChoose) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'link';
      button.textContent = label;
      button.addEventListener('click', () => options.onChoose(i));
      th.append(button);
    } else {
      th.textContent = label;
    }
    for (const set of datasets) {
      cell(row, (options.format || formatNumber)(set.data[i]), true);
    }
  });
}

function draw(id, type, labels, datasets, options) {
  options = options || {};
  const canvas = document.getElementById(id);
  if (charts[id]) charts[id].destroy();
  const sets = datasets.map((set, i) => {
    const colour = set.colour || palette[i % palette.length];
    const drawn = Object.assign({}, set, {
      backgroundColor: type === 'line' ? colour + (set.fill ? 'cc' : '33') : colour,
      borderColor: colour,
      borderWidth: type === 'line' ? 2 : 0,
      pointRadius: type === 'line' && labels.length > 40 ? 0 : 2,
    });
    delete drawn.colour;
    return drawn;
  });
  const horizontal = options.indexAxis === 'y';
  if (horizontal) {
    // Every label is shown: the chart grows with its rows.
    canvas.parentElement.style.height = Math.max(120, 40 + 24 * labels.length) + 'px';
  }
  const valueAxis = {beginAtZero: true, ticks: {precision: 0}};
  const labelAxis = horizontal ? {ticks: {autoSkip: false}} : dayAxis();
  charts[id] = new Chart(canvas, {
    type,
    data: {labels, datasets: sets},
    options: {
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      indexAxis: options.indexAxis || 'x',
      interaction: {mode: horizontal ? 'nearest' : 'index', intersect: horizontal},
      plugins: {legend: {display: datasets.length > 1, position: 'bottom'}},
      scales: Object.assign(horizontal ? {x: valueAxis, y: labelAxis} : {x: labelAxis, y: valueAxis},
                            options.scales || {}),
      onClick: options.onChoose ? (event, elements) => {
        if (elements.length) options.onChoose(elements[0].index);
      } : undefined,
      onHover: options.onChoose ? (event, elements) => {
        canvas.style.cursor = elements.length ? 'pointer' : 'default';
      } : undefined,
    },
  });
  let none = figureOf(canvas).querySelector(':scope > .figure-note');
  canvas.parentElement.hidden = !labels.length;
  if (!labels.length && !none) {
    none = document.createElement('p');
    none.className = 'figure-note';
    none.textContent = 'Nothing in these days.';
    canvas.parentElement.before(none);
  } else if (labels.length && none) {
    none.remove();
  }
  canvas.dataset.labels = JSON.stringify(labels);
  canvas.dataset.values = JSON.stringify(Object.fromEntries(datasets.map((set) => [set.label, set.data])));
  numbersTable(canvas, labels, datasets, options);
}

function topList(id, rows, labelOf, valueKey, valueName, onChoose) {
  draw(id, 'bar', rows.map(labelOf), [{label: valueName, data: rows.map((row) => row[valueKey])}],
       {indexAxis: 'y', onChoose: onChoose ? (i) => onChoose(rows[i]) : undefined,
        axisName: id.replace('chart-', '')});
}

function setTile(id, value) {
  const element = document.getElementById(id);
  element.textContent = formatNumber(value);
  element.dataset.value = value === null || value === undefined ? '' : String(value);
}

// Days as MM-DD, with the year where it starts or changes: short enough
// for a month of ticks on a phone.
function dayAxis(extra) {
  return Object.assign({ticks: {maxRotation: 0, autoSkipPadding: 12, callback(value, index, ticks) {
    const day = String(this.getLabelForValue(value));
    if (!/^\d{4}-\d{2}-\d{2}$/.test(day)) return day;
    const before = index > 0 ? String(this.getLabelForValue(ticks[index - 1].value)) : '';
    return before.slice(0, 4) === day.slice(0, 4) ? day.slice(5) : day;
  }}}, extra || {});
}

function stacked() {
  return {x: dayAxis({stacked: true}), y: {stacked: true, beginAtZero: true, ticks: {precision: 0}}};
}

function compareVersions(a, b) {
  return String(b).localeCompare(String(a), 'en', {numeric: true});
}

function drawAdoption(days) {
  const versions = [...new Set(days.flatMap((d) => d.versions.map((v) => v.version)))];
  versions.sort(compareVersions);
  const shares = versions.map(() => []);
  for (const day of days) {
    const total = day.versions.reduce((sum, v) => sum + v.users, 0);
    versions.forEach((version, i) => {
      const found = day.versions.find((v) => v.version === version);
      const users = found ? found.users : 0;
      shares[i].push(total ? Math.round(1000 * users / total) / 10 : 0);
    });
  }
  draw('chart-adoption', 'line', days.map((d) => d.day),
       versions.map((version, i) => ({label: named(version), data: shares[i],
                                      fill: i === 0 ? 'origin' : '-1'})),
       {axisName: 'day', format: (v) => v + ' %',
        scales: {y: {stacked: true, min: 0, max: 100, ticks: {callback: (v) => v + ' %'}}}});
}

function drawRetention(cohorts) {
  const table = document.getElementById('retention');
  const weeks = cohorts.reduce((most, c) => Math.max(most, c.active.length), 0);
  const head = table.tHead;
  head.replaceChildren();
  const headRow = head.insertRow();
  for (const [text, numeric] of [['first week', false], ['installations', true]]) {
    const th = document.createElement('th');
    th.scope = 'col';
    th.textContent = text;
    if (numeric) th.className = 'num';
    headRow.append(th);
  }
  for (let k = 0; k < weeks; ++k) {
    const th = document.createElement('th');
    th.scope = 'col';
    th.className = 'num';
    th.textContent = 'week ' + k;
    headRow.append(th);
  }
  const body = table.tBodies[0];
  body.replaceChildren();
  for (const cohort of cohorts) {
    const row = body.insertRow();
    row.dataset.week = cohort.week;
    row.dataset.active = JSON.stringify(cohort.active);
    cell(row, cohort.week, false, true);
    cell(row, formatNumber(cohort.size), true);
    for (let k = 0; k < weeks; ++k) {
      if (k >= cohort.active.length) {
        cell(row, '', true);
        continue;
      }
      const share = cohort.size ? cohort.active[k] / cohort.size : 0;
      const td = cell(row, formatNumber(cohort.active[k]) + ' (' + Math.round(100 * share) + ' %)', true);
      td.style.backgroundColor = 'rgba(37, 99, 235, ' + (0.08 + 0.6 * share).toFixed(2) + ')';
      if (share > 0.6) td.style.color = '#fff';
    }
  }
  if (!cohorts.length) {
    const row = body.insertRow();
    const td = cell(row, 'No installations were first seen in these days.');
    td.colSpan = 2;
  }
}

function drawCorefuncTable(functions) {
  const body = document.querySelector('#corefuncs tbody');
  body.replaceChildren();
  for (const f of functions) {
    const row = body.insertRow();
    row.dataset.name = f.name;
    row.dataset.version = f.version === undefined ? '' : String(f.version);
    row.dataset.completed = String(f.completed);
    row.dataset.medianMs = String(f.medianMs);
    row.dataset.p95Ms = String(f.p95Ms);
    row.dataset.completionRate = String(f.completionRate);
    cell(row, f.name, false, true);
    cell(row, named(f.version));
    cell(row, formatNumber(f.starts), true);
    cell(row, formatNumber(f.ends), true);
    cell(row, formatNumber(f.completed), true);
    cell(row, percent(f.completionRate), true);
    cell(row, duration(f.medianMs), true);
    cell(row, duration(f.p95Ms), true);
    cell(row, duration(f.meanMs), true);
    cell(row, duration(f.minMs), true);
    cell(row, duration(f.maxMs), true);
  }
}

function drawProducts(products) {
  page.products = products.filter((row) => row.product !== null && row.product !== '');
  setTile('total-products', page.products.length);
  const select = document.getElementById('product');
  const chosen = select.value;
  while (select.options.length > 1) select.remove(1);
  for (const row of page.products) {
    select.add(new Option(row.product + ' (' + formatNumber(row.events) + ')', row.product));
  }
  // A product without documents in these days stays chosen: it is the filter.
  for (const product of new Set([page.filter.product, chosen])) {
    if (product) ensureOption(select, product, product + ' (none in these days)');
  }
  select.value = chosen;
}

// ---- what each part of the page asks and draws

const parts = [
  {figure: 'fig-summary', endpoint: 'summary', draw(body) {
    setTile('total-events', body.events);
    setTile('total-users', body.users);
    setTile('total-accounts', body.accounts);
    setTile('total-first-starts', body.firstStarts);
    page.noneMatch = !body.events;
  }},
  {figure: 'fig-products', endpoint: 'products', filter: (f) => ({from: f.from, to: f.to, tz: f.tz}),
   draw: (body) => drawProducts(body.products)},
  {figure: 'fig-probe', endpoint: 'latest', filter: () => null, extra: () => ({limit: 1}),
   draw(body) { page.storeEmpty = !body.documents.length; }},
  {figure: 'fig-active', endpoint: 'active', draw(body) {
    draw('chart-active', 'line', body.days.map((d) => d.day), [
      {label: 'daily', data: body.days.map((d) => d.dau)},
      {label: '7 days', data: body.days.map((d) => d.wau)},
      {label: '30 days', data: body.days.map((d) => d.mau)},
    ], {axisName: 'day'});
  }},
  {figure: 'fig-newreturning', endpoint: 'newreturning', draw(body) {
    draw('chart-newreturning', 'bar', body.days.map((d) => d.day), [
      {label: 'new', data: body.days.map((d) => d.new)},
      {label: 'returning', data: body.days.map((d) => d.returning)},
    ], {axisName: 'day', scales: stacked()});
  }},
  {figure: 'fig-daily', endpoint: 'daily', draw(body) {
    draw('chart-daily', 'line', body.days.map((d) => d.day), [
      {label: 'events', data: body.days.map((d) => d.events), yAxisID: 'y'},
      {label: 'first starts', data: body.days.map((d) => d.firstStarts), yAxisID: 'y1'},
    ], {axisName: 'day', scales: {
      y: {beginAtZero: true, ticks: {precision: 0}, title: {display: true, text: 'events'}},
      y1: {beginAtZero: true, position: 'right', grid: {drawOnChartArea: false}, ticks: {precision: 0},
           title: {display: true, text: 'first starts'}},
    }});
  }},
  {figure: 'fig-launches', endpoint: 'launches', draw(body) {
    draw('chart-launches', 'bar', body.days.map((d) => d.day), [
      {label: 'install', data: body.days.map((d) => d.install)},
      {label: 'update', data: body.days.map((d) => d.update)},
      {label: 'icon', data: body.days.map((d) => d.icon)},
    ], {axisName: 'day', scales: stacked()});
  }},
  {figure: 'fig-adoption', endpoint: 'adoption', perProduct: true,
   draw: (body) => drawAdoption(body.days)},
  // A product may have many versions in use: more than the other lists' ten.
  {figure: 'fig-versions', endpoint: 'versions', perProduct: true, extra: () => ({limit: 20}),
   draw(body) {
    topList('chart-versions', body.versions, (r) => named(r.version), 'users', 'installations');
  }},
  {figure: 'fig-brands', endpoint: 'brands', draw(body) {
    topList('chart-brands', body.brands, (r) => named(r.brand), 'users', 'installations');
  }},
  {figure: 'fig-models', endpoint: 'models', draw(body) {
    topList('chart-models', body.models, deviceName, 'users',
            'installations');
  }},
  {figure: 'fig-categories', endpoint: 'categories', draw(body) {
    topList('chart-categories', body.categories, (r) => named(r.category), 'events', 'events',
            (r) => openDrill({category: r.category}));
  }},
  {figure: 'fig-actions', endpoint: 'actions', draw(body) {
    topList('chart-actions', body.actions, (r) => named(r.category) + ' / ' + named(r.action),
            'events', 'events', (r) => openDrill({category: r.category, action: r.action}));
  }},
  {figure: 'fig-retention', endpoint: 'retention', draw: (body) => drawRetention(body.cohorts)},
  {figure: 'fig-corefuncs', endpoint: 'corefuncs', draw(body) {
    draw('chart-corefuncs', 'bar', body.functions.map((f) => f.name), [
      {label: 'median s', data: body.functions.map((f) => f.medianMs == null ? 0 : f.medianMs / 1000)},
      {label: '95th percentile s', data: body.functions.map((f) => f.p95Ms == null ? 0 : f.p95Ms / 1000)},
    ], {indexAxis: 'y', axisName: 'function', format: (v) => v.toFixed(1),
        scales: {x: {beginAtZero: true}}});
  }},
  {figure: 'fig-corefuncs-versions', endpoint: 'corefuncs', extra: () => ({by: 'version'}),
   draw: (body) => drawCorefuncTable(body.functions)},
];

function partFilter(part, filter) {
  if (!part.filter) return filter;
  const narrowed = part.filter(filter);
  return narrowed && Object.assign({}, Object.fromEntries(filterKeys.map((k) => [k, ''])), narrowed);
}

function partExtra(part) {
  const extra = part.extra ? part.extra() : {};
  if (part.perProduct) extra.product = page.filter.product || page.adoptionProduct;
  return extra;
}

function csvLink(figure, endpoint, filter, extra) {
  let link = figure.querySelector(':scope > figcaption a.csv, :scope > h2 a.csv');
  if (!link) {
    link = document.createElement('a');
    link.className = 'csv';
    link.textContent = 'CSV';
    const caption = figure.querySelector(':scope > figcaption, :scope > h2');
    link.setAttribute('aria-label', 'Download as CSV: ' + caption.firstChild.textContent.trim());
    caption.append(' ', link);
  }
  link.href = 'api/' + endpoint + queryOf(filter, Object.assign({}, extra, {format: 'csv'}));
  link.download = endpoint + (extra && extra.by ? '-by-' + extra.by : '') + '.csv';
}

async function runPart(part, generation, signal) {
  const figure = document.getElementById(part.figure);
  const filter = partFilter(part, page.filter);
  const extra = partExtra(part);
  if (figure) {
    csvLink(figure, part.endpoint, filter, extra);
    if (part.perProduct && !extra.product) {
      setFigureState(figure, 'error', 'there is no product in these days');
      return null;
    }
    figure.dataset.state = 'loading';
  }
  try {
    const body = await api(part.endpoint, filter, extra, signal);
    if (generation !== page.generation) return null;
    part.draw(body);
    if (figure) setFigureState(figure, 'ready');
    return null;
  } catch (error) {
    if (error.name === 'AbortError' || generation !== page.generation) return null;
    if (figure) setFigureState(figure, 'error', error.message);
    return error;
  }
}

function adoptionChoices() {
  const select = document.getElementById('adoption-product');
  const products = page.filter.product ? [page.filter.product] : page.products.map((r) => r.product);
  if (!products.includes(page.adoptionProduct)) page.adoptionProduct = products[0] || '';
  select.replaceChildren(...products.map((product) => new Option(product, product)));
  select.value = page.adoptionProduct;
  select.disabled = products.length < 2;
  document.getElementById('fig-versions').querySelector('figcaption').firstChild.textContent =
      'Versions of ' + (page.filter.product || page.adoptionProduct || 'the product') +
      ' in use (installations)';
}

async function load(filter) {
  const generation = ++page.generation;
  if (page.controller) page.controller.abort();
  page.controller = new AbortController();
  const signal = page.controller.signal;
  clearTimeout(page.retryTimer);
  stopTail();
  page.filter = filter;
  page.storeEmpty = false;
  page.noneMatch = false;
  showFilter(filter);
  document.body.dataset.state = 'loading';

  // Everything at once; only the per-product figures wait, when no product
  // is chosen, for the list of products to choose from.
  const now = parts.filter((part) => !part.perProduct || filter.product);
  const later = parts.filter((part) => part.perProduct && !filter.product);
  const products = now.find((part) => part.endpoint === 'products');
  const productsDone = runPart(products, generation, signal);
  const jobs = [productsDone, startTail(generation, signal)];
  for (const part of now) if (part !== products) jobs.push(runPart(part, generation, signal));
  jobs.push(productsDone.then((error) => {
    if (generation !== page.generation || error) return error;
    adoptionChoices();
    return Promise.all(later.map((part) => runPart(part, generation, signal)))
        .then((errors) => errors.find((e) => e) || null);
  }));
  if (filter.product) adoptionChoices();
  if (page.drill) jobs.push(loadDrill(generation, signal));

  const errors = (await Promise.all(jobs)).filter((e) => e);
  if (generation !== page.generation) return;
  const status = document.getElementById('status');
  const down = errors.find((error) => error.storeDown);
  if (down) {
    stopTail();
    page.retryMs = Math.min(retryMaxMs, page.retryMs ? 2 * page.retryMs : 1000);
    status.textContent = down.message + '; trying again in ' + Math.round(page.retryMs / 1000) + ' s';
    document.body.dataset.state = 'error';
    page.retryTimer = setTimeout(() => load(page.filter), page.retryMs);
    return;
  }
  page.retryMs = 0;
  // A figure that cannot be shown says so itself; a filter the service
  // refuses is said once, here.
  status.textContent = [...new Set(errors.filter((e) => e.status === 400)
                                         .map((e) => e.message.replace(/^[a-z]+: /, '')))].join('; ');
  const empty = document.getElementById('empty');
  if (page.storeEmpty || page.noneMatch) {
    empty.textContent = page.storeEmpty
        ? 'No documents yet. They show here as soon as a host sends its first report.'
        : 'No documents match this filter. Choose other days or fewer conditions.';
    empty.hidden = false;
    document.body.dataset.state = 'empty';
  } else {
    empty.hidden = true;
    performance.mark('qra-ready'); // what the page's benchmark waits for
    document.body.dataset.state = 'ready';
  }
}

// ---- the live tail: one poller, of the latest load only

function stopTail() {
  clearTimeout(page.tailTimer);
  page.tailTimer = null;
}

function formatTime(ms, tz) {
  try {
    // sv-SE writes YYYY-MM-DD HH:MM:SS.
    return new Intl.DateTimeFormat('sv-SE', {timeZone: tz || 'UTC', year: 'numeric', month: '2-digit',
                                             day: '2-digit', hour: '2-digit', minute: '2-digit',
                                             second: '2-digit'}).format(new Date(ms));
  } catch (error) {
    return new Date(ms).toISOString().replace('T', ' ').slice(0, 19);
  }
}

async function pollTail(generation, signal) {
  const state = document.getElementById('tail-state');
  const filter = page.filter;
  let failure = null;
  try {
    const {documents} = await api('latest', filter, {after: page.tailAfter, limit: 50}, signal);
    if (generation !== page.generation) return null;
    const body = document.querySelector('#tail tbody');
    const fresh = page.tailAfter > 0;
    for (const doc of documents.slice().reverse()) {
      const row = body.insertRow(0);
      row.dataset.id = String(doc.id);
      if (fresh) row.className = 'fresh';
      cell(row, doc.id, true);
      cell(row, formatTime(doc.receivedMs, filter.tz));
      cell(row, doc.product);
      cell(row, doc.version);
      cell(row, doc.category);
      cell(row, doc.action);
      cell(row, doc.eventType);
      cell(row, doc.pid);
    }
    while (body.rows.length > 50) body.deleteRow(body.rows.length - 1);
    if (documents.length) page.tailAfter = Math.max(page.tailAfter, documents[0].id);
    state.textContent = 'live, updated ' + formatTime(Date.now(), filter.tz).slice(11);
    if (documents.length && document.body.dataset.state === 'empty') {
      // The first documents arrived: the charts have something to show now.
      load(page.filter);
      return null;
    }
  } catch (error) {
    if (error.name === 'AbortError' || generation !== page.generation) return null;
    state.textContent = 'not updating: ' + error.message;
    failure = error;
  }
  if (generation === page.generation && document.body.dataset.state !== 'error') {
    page.tailTimer = setTimeout(() => pollTail(generation, signal), tailPeriodMs);
  }
  return failure;
}

function startTail(generation, signal) {
  page.tailAfter = 0;
  document.querySelector('#tail tbody').replaceChildren();
  document.getElementById('tail-received').textContent = 'received (' + (page.filter.tz || 'UTC') + ')';
  csvLink(document.getElementById('fig-latest'), 'latest', page.filter, {limit: 50});
  return pollTail(generation, signal);
}

// ---- the drill-down: one category or action's daily trend and labels

function drillFilter() {
  return Object.assign({}, page.filter, {category: page.drill.category || '',
                                         action: page.drill.action || ''});
}

async function loadDrill(generation, signal) {
  const filter = drillFilter();
  const extra = {category: page.drill.category || '',
                 action: page.drill.action === undefined ? null : page.drill.action || ''};
  const trend = document.getElementById('fig-trend');
  const labels = document.getElementById('fig-labels');
  csvLink(trend, 'daily', filter, extra);
  csvLink(labels, 'labels', filter, extra);
  const jobs = [
    api('daily', filter, extra, signal).then((body) => {
      if (generation !== page.generation) return;
      draw('chart-trend', 'line', body.days.map((d) => d.day), [
        {label: 'events', data: body.days.map((d) => d.events), yAxisID: 'y'},
        {label: 'installations', data: body.days.map((d) => d.users), yAxisID: 'y1'},
      ], {axisName: 'day', scales: {
        y: {beginAtZero: true, ticks: {precision: 0}, title: {display: true, text: 'events'}},
        y1: {beginAtZero: true, position: 'right', grid: {drawOnChartArea: false}, ticks: {precision: 0},
             title: {display: true, text: 'installations'}},
      }});
      setFigureState(trend, 'ready');
    }).catch((error) => drillFailed(trend, error, generation)),
    api('labels', filter, extra, signal).then((body) => {
      if (generation !== page.generation) return;
      const rows = body.labels || [];
      topList('chart-labels', rows, (r) => named(r.label), 'events', 'events');
      setFigureState(labels, 'ready');
    }).catch((error) => drillFailed(labels, error, generation)),
  ];
  const errors = await Promise.all(jobs);
  return errors.find((e) => e) || null;
}

function drillFailed(figure, error, generation) {
  if (error.name === 'AbortError' || generation !== page.generation) return null;
  setFigureState(figure, 'error', error.message);
  return error.storeDown ? error : null;
}

function openDrill(choice) {
  if (!page.drill) page.drillOpener = document.activeElement;
  page.drill = choice;
  const section = document.getElementById('drill');
  section.dataset.category = choice.category || '';
  section.dataset.action = choice.action === undefined ? '' : choice.action || '';
  document.getElementById('drill-title').textContent = choice.action === undefined
      ? 'Category ' + named(choice.category)
      : 'Action ' + named(choice.category) + ' / ' + named(choice.action);
  section.hidden = false;
  section.dataset.state = 'loading';
  loadDrill(page.generation, page.controller.signal).then(() => {
    section.dataset.state = 'ready';
  });
  section.focus({preventScroll: true});
  section.scrollIntoView({block: 'nearest'});
}

function closeDrill() {
  page.drill = null;
  document.getElementById('drill').hidden = true;
  if (page.drillOpener && page.drillOpener.isConnected) page.drillOpener.focus();
}

// ---- start

// ---- the warehouse's lag, on a service that ships to one

function age(ms) {
  if (ms < 60000) return Math.round(ms / 1000) + ' s';
  if (ms < 3600000) return Math.round(ms / 60000) + ' min';
  return (ms / 3600000).toFixed(1) + ' h';
}

async function pollWarehouse() {
  const line = document.getElementById('warehouse');
  let warehouse;
  try {
    ({warehouse} = await api('status'));
  } catch (error) {
    // A service from before the status: nothing to show.
    if (error.status === 404) return;
    if (!line.hidden) {
      line.textContent = 'Warehouse: not known, ' + error.message;
      line.dataset.state = 'failing';
    }
    setTimeout(pollWarehouse, warehousePeriodMs);
    return;
  }
  // A service without a warehouse does not gain one while it runs.
  if (!warehouse) return;
  const tz = page.filter ? page.filter.tz : '';
  const last = warehouse.lastShippedAt ? ', last batch at ' + formatTime(warehouse.lastShippedAt, tz).slice(11) : '';
  let text = warehouse.rowsPending > 0
      ? 'Warehouse: ' + formatNumber(warehouse.rowsPending) + ' documents not shipped yet, the oldest ' +
        age(warehouse.oldestPendingAgeMs) + ' old' + last
      : 'Warehouse: every document shipped' + last;
  if (warehouse.failing) text += '; failing: ' + (warehouse.lastError || 'see the service\'s log');
  line.textContent = text;
  line.dataset.state = warehouse.failing ? 'failing' : warehouse.rowsPending > 0 ? 'waiting' : 'shipped';
  line.dataset.rows = String(warehouse.rowsPending);
  line.hidden = false;
  setTimeout(pollWarehouse, warehousePeriodMs);
}

function labelCharts() {
  for (const canvas of document.querySelectorAll('canvas')) {
    const caption = figureOf(canvas).querySelector('figcaption, h2');
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', caption.firstChild.textContent.trim() +
                        '; the numbers are in the table that follows');
  }
}

document.addEventListener('DOMContentLoaded', () => {
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  if (zone && zone !== 'UTC') document.getElementById('tz').add(new Option(zone, zone));
  labelCharts();
  const form = document.getElementById('filters');
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const filter = filterFromForm();
    if (!sameFilter(filter, page.filter)) history.pushState(null, '', addressOf(filter));
    load(filter);
  });
  form.addEventListener('input', markUnapplied);
  form.addEventListener('change', markUnapplied);
  document.getElementById('all-time').addEventListener('click', () => {
    document.getElementById('from').value = '';
    document.getElementById('to').value = '';
    form.requestSubmit();
  });
  document.getElementById('adoption-product').addEventListener('change', (event) => {
    page.adoptionProduct = event.target.value;
    adoptionChoices();
    for (const part of parts.filter((p) => p.perProduct)) {
      runPart(part, page.generation, page.controller.signal);
    }
  });
  document.getElementById('drill-close').addEventListener('click', closeDrill);
  window.addEventListener('popstate', () => load(filterFromAddress()));
  const filter = filterFromAddress();
  // The address says what is shown, the default days too.
  history.replaceState(null, '', addressOf(filter));
  load(filter);
  pollWarehouse();
});
