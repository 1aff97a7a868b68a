// Kestro's page: the uplink live from /api/events, Connect and Disconnect with their progress,
// the monthly limits and this month's usage from /api/usage. Everything that comes from the
// network is set as text (textContent), never as markup.
'use strict';

(() => {
    const texts = JSON.parse(document.getElementById('texts').textContent);
    const lang = document.documentElement.lang || 'en';
    const byId = (id) => document.getElementById(id);
    const svgNs = 'http://www.w3.org/2000/svg';
    const usageRefreshMs = 60000;
    const eventsRetryMs = 5000;

    // Milliseconds from the server's report of an event (its time_ms) to the page showing the
    // change, one entry per state or progress event that changed what is shown.
    window.kestroLatencies = [];

    // ---- texts and formats ----

    // The text of `key` with each {name} replaced by values[name].
    function text(key, values = {}) {
        return texts[key].replace(/\{(\w+)\}/g, (whole, name) =>
            name in values ? String(values[name]) : whole);
    }

    const numberFormats = new Map();
    function formatNumber(value, fractionDigits) {
        if (!numberFormats.has(fractionDigits)) {
            numberFormats.set(fractionDigits, new Intl.NumberFormat(lang, {
                maximumFractionDigits: fractionDigits,
            }));
        }
        return numberFormats.get(fractionDigits).format(value);
    }

    const byteUnits = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];
    function formatBytes(bytes) {
        let value = bytes;
        let unit = 0;
        while (value >= 1024 && unit < byteUnits.length - 1) {
            value /= 1024;
            unit += 1;
        }
        // A no-break space keeps the number with its unit.
        return `${formatNumber(value, unit === 0 || value >= 100 ? 0 : 1)}\u00a0${byteUnits[unit]}`;
    }

    // h:mm:ss, the hours growing past a day.
    function formatDuration(seconds) {
        const two = (n) => String(n).padStart(2, '0');
        const s = Math.max(0, Math.floor(seconds));
        return `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
    }

    // Days are the gateway's local days, "YYYY-MM-DD"; the arithmetic runs on UTC midnights so
    // that no time zone of the browser shifts them.
    function dayToDate(day) {
        const [y, m, d] = day.split('-').map(Number);
        return new Date(Date.UTC(y, m - 1, d));
    }
    function dateToDay(date) {
        return date.toISOString().slice(0, 10);
    }
    function addDays(day, count) {
        const date = dayToDate(day);
        date.setUTCDate(date.getUTCDate() + count);
        return dateToDay(date);
    }
    function formatDay(day, options = { day: 'numeric', month: 'long', year: 'numeric' }) {
        return dayToDate(day).toLocaleDateString(lang, { timeZone: 'UTC', ...options });
    }

    // Sets the text of `element`; true when it changed.
    function setText(element, value) {
        if (element.textContent === value)
            return false;
        element.textContent = value;
        return true;
    }

    function element(tag, className, content) {
        const made = document.createElement(tag);
        if (className)
            made.className = className;
        if (content !== undefined)
            made.textContent = content;
        return made;
    }

    function svgElement(tag, attributes) {
        const made = document.createElementNS(svgNs, tag);
        for (const [name, value] of Object.entries(attributes))
            made.setAttribute(name, String(value));
        return made;
    }

    // ---- the API ----

    let stopped = false;  // after a 401: the device is not paired, nothing more is asked
    let events = null;
    let usageTimer = 0;

    function needPairing() {
        stopped = true;
        if (events)
            events.close();
        clearInterval(usageTimer);
        for (const button of document.querySelectorAll('button'))
            button.disabled = true;
        const notice = byId('notice');
        notice.textContent = text('pairing_needed');
        notice.hidden = false;
    }

    // The response, or null once the device turned out not to be paired. Throws when the
    // gateway cannot be reached.
    async function request(path, options) {
        if (stopped)
            return null;
        const response = await fetch(path, { credentials: 'same-origin', ...options });
        if (response.status === 401) {
            needPairing();
            return null;
        }
        return response;
    }

    function post(path, body) {
        return request(path, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify(body),
        });
    }

    async function readJson(response) {
        try {
            return await response.json();
        } catch {
            return {};
        }
    }

    // ---- what is shown ----

    const operations = new Map();  // id → {key}: the operations this page started
    const busyButtons = new Set();  // keys of the buttons whose operation runs
    let postsUnderway = 0;
    const earlyProgress = new Map();  // id → progress events that came before the POST's answer
    let countdown = 0;
    let shownEntries = '';
    let shownLimits = '';
    let online = null;  // {seconds, at}: online_seconds and when it arrived (performance.now())
    let wasConnected = null;

    // ---- the uplink ----

    function renderOnline() {
        const value = online
            ? formatDuration(online.seconds + (performance.now() - online.at) / 1000)
            : text('none');
        setText(byId('uplink-online'), value);
    }

    // Shows a snapshot of GET /api/state; true when the entry or state shown changed.
    function renderState(state) {
        const { uplink, dial } = state;
        let entry = text('none');
        let stateText = text('not_connected');
        if (uplink) {
            entry = uplink.entry;
            stateText = uplink.state_text;
        } else if (dial) {
            entry = dial.entry;
            stateText = text('dialing');
        }
        const changed = [setText(byId('uplink-entry'), entry),
            setText(byId('uplink-state'), stateText)].some(Boolean);

        online = uplink && uplink.online_seconds !== undefined
            ? { seconds: uplink.online_seconds, at: performance.now() } : null;
        renderOnline();
        setText(byId('uplink-bytes'), uplink && uplink.bytes_sent !== undefined
            ? text('session_bytes_value', {
                sent: formatBytes(uplink.bytes_sent),
                received: formatBytes(uplink.bytes_received),
            })
            : text('none'));

        renderEntries(state.entries);
        renderLimits(state.limits);
        const connected = Boolean(uplink && uplink.connected);
        // A session that started or ended changes the usage.
        if (wasConnected !== null && connected !== wasConnected)
            loadUsage();
        wasConnected = connected;
        return changed;
    }

    function renderEntries(entries) {
        const key = JSON.stringify(entries);
        if (key === shownEntries)
            return;
        shownEntries = key;
        const box = byId('entries');
        box.replaceChildren();
        for (const name of entries) {
            const button = element('button', '', text('connect_to', { entry: name }));
            button.type = 'button';
            button.dataset.entry = name;
            button.disabled = stopped || busyButtons.has(`connect:${name}`);
            button.addEventListener('click', () => connect(name));
            box.append(button);
        }
    }

    // ---- operations: Connect and Disconnect with their progress ----

    function showProgress(value) {
        return setText(byId('progress'), value);
    }

    function buttonOf(key) {
        if (key === 'disconnect')
            return byId('disconnect');
        const name = key.slice('connect:'.length);
        return [...byId('entries').children].find((b) => b.dataset.entry === name) || null;
    }

    function setBusy(key, busy) {
        if (busy)
            busyButtons.add(key);
        else
            busyButtons.delete(key);
        const button = buttonOf(key);
        if (button)
            button.disabled = busy || stopped;
    }

    function stopCountdown() {
        clearInterval(countdown);
        countdown = 0;
    }

    function startCountdown(seconds) {
        stopCountdown();
        let left = seconds;
        showProgress(text('asking_user', { seconds: left }));
        countdown = setInterval(() => {
            left = Math.max(0, left - 1);
            showProgress(text('asking_user', { seconds: left }));
        }, 1000);
    }

    function finishOperation(id) {
        const operation = operations.get(id);
        if (!operation)
            return;
        operations.delete(id);
        setBusy(operation.key, false);
    }

    // The text of a final result (an `ended` step or a POST answered with a result).
    function resultText(answer) {
        if (answer.result === 'connected')
            return text('connected');
        if (answer.result === 'disconnected')
            return text('hung_up');
        if (answer.message)
            return answer.message;
        const key = answer.error || answer.result;
        return key in texts ? text(key) : text('no_answer');
    }

    // Shows one progress step of an operation of this page; true when the line changed.
    function applyProgress(id, step) {
        switch (step.step) {
        case 'connecting':
            return showProgress(text('connecting', { entry: step.entry }));
        case 'state':
            return showProgress(step.state_text);
        case 'asking_user':
            startCountdown(step.countdown_seconds);
            return true;
        case 'user_answered':
            stopCountdown();
            return showProgress(text(step.hang_up ? 'user_agreed' : 'refused_by_user'));
        case 'connected':
            finishOperation(id);
            return showProgress(text('connected'));
        case 'failed':
            finishOperation(id);
            return showProgress(text('failed', { message: step.message || '' }));
        case 'refused':
        case 'ended':
            stopCountdown();
            finishOperation(id);
            return showProgress(resultText(step));
        default:
            return false;
        }
    }

    async function startOperation(key, path, body, firstText) {
        setBusy(key, true);
        stopCountdown();
        showProgress(firstText);
        // The events of this operation are kept from now until its answer has been read.
        postsUnderway += 1;
        let response;
        let answer;
        try {
            response = await post(path, body);
            answer = response && await readJson(response);
        } catch {
            response = undefined;
        } finally {
            postsUnderway -= 1;
        }
        if (response === null)
            return;  // not paired
        if (response === undefined) {
            setBusy(key, false);
            showProgress(text('no_answer'));
            return;
        }
        if (response.status === 202) {
            operations.set(answer.id, { key });
            const early = earlyProgress.get(answer.id) || [];
            earlyProgress.delete(answer.id);
            for (const step of early)
                applyProgress(answer.id, step);
        } else {
            // A refusal, or a result that came with the answer.
            setBusy(key, false);
            showProgress(resultText(answer));
        }
        if (postsUnderway === 0)
            earlyProgress.clear();
    }

    function connect(name) {
        startOperation(`connect:${name}`, '/api/connect', { entry: name },
            text('connecting', { entry: name }));
    }

    function disconnect() {
        startOperation('disconnect', '/api/disconnect', {}, text('disconnecting'));
    }

    function onProgress(step) {
        if (operations.has(step.id))
            return applyProgress(step.id, step);
        // The events of an operation may overtake the answer that names it.
        if (postsUnderway > 0) {
            if (!earlyProgress.has(step.id))
                earlyProgress.set(step.id, []);
            earlyProgress.get(step.id).push(step);
        }
        return false;
    }

    // After the event stream was lost, the final step of an operation may have been missed:
    // operations the new snapshot no longer lists are over.
    function settleOperations(state) {
        const running = new Set([state.dial && state.dial.id, state.hang_up && state.hang_up.id]);
        for (const id of [...operations.keys()]) {
            if (!running.has(id)) {
                finishOperation(id);
                stopCountdown();
                showProgress('');
            }
        }
    }

    // ---- limits ----

    function renderLimits(limits) {
        const key = JSON.stringify(limits);
        if (key === shownLimits)
            return;
        shownLimits = key;
        const box = byId('limits');
        box.replaceChildren();
        if (!limits.length) {
            box.append(element('p', 'muted', text('no_limits')));
            return;
        }
        for (const limit of limits) {
            const item = element('div', 'limit');
            const head = element('p', 'limit-head');
            head.append(element('strong', '', limit.entry), ' ', element('span', '',
                text('limit_used', {
                    used: formatBytes(limit.used_bytes),
                    limit: formatBytes(limit.limit_bytes),
                    percent: formatNumber(limit.percent, 1),
                })));
            const bar = element('div', 'meter');
            bar.setAttribute('role', 'meter');
            bar.setAttribute('aria-label', limit.entry);
            bar.setAttribute('aria-valuemin', '0');
            bar.setAttribute('aria-valuemax', '100');
            bar.setAttribute('aria-valuenow', String(Math.min(limit.percent, 100)));
            const fill = element('div', 'fill');
            if (limit.percent >= 100)
                fill.classList.add('over');
            else if (limit.percent >= 80)
                fill.classList.add('high');
            fill.style.width = `${Math.min(limit.percent, 100)}%`;
            bar.append(fill);
            item.append(head, bar,
                element('p', 'muted', text('limit_resets', { date: formatDay(limit.next_month_start) })),
                element('p', 'muted', text('limit_daily', { bytes: formatBytes(limit.daily_allowance_bytes) })));
            box.append(item);
        }
    }

    function showAlert(value) {
        const alert = byId('alert');
        alert.textContent = value;
        alert.hidden = !value;
    }

    // ---- usage: by device, by day, by month ----

    async function getJson(path) {
        const response = await request(path);
        if (!response)
            return null;
        return { ok: response.ok, body: await readJson(response) };
    }

    const bytesOf = (group) => group.bytes_sent + group.bytes_received;

    function renderDevices(answer) {
        const table = byId('devices');
        const body = table.tBodies[0];
        body.replaceChildren();
        table.tFoot.replaceChildren();
        const message = (value) => {
            const row = body.insertRow();
            const cell = row.insertCell();
            cell.colSpan = 5;
            cell.className = 'muted';
            cell.textContent = value;
        };
        if (!answer.ok) {
            message(text('usage_unavailable'));
            return;
        }
        const groups = [...answer.body.groups].sort((a, b) => bytesOf(b) - bytesOf(a));
        if (!groups.length) {
            message(text('no_usage'));
            return;
        }
        const addRow = (section, name, group) => {
            const row = section.insertRow();
            const head = element('th', '', name);
            head.scope = 'row';
            row.append(head);
            for (const value of [formatNumber(group.sessions, 0), formatDuration(group.online_seconds),
                formatBytes(group.bytes_sent), formatBytes(group.bytes_received)])
                row.append(element('td', 'num', value));
        };
        for (const group of groups)
            addRow(body, group.key === '' ? text('outside') : group.key, group);
        addRow(table.tFoot, text('total'), answer.body.total);
    }

    // Draws bars [{value, title, label}] into `svg`, each bar's height its value against the
    // largest; a label (when given) goes under its bar.
    function drawChart(svg, bars) {
        const width = 320;
        const height = 150;
        const top = 16;
        const bottom = height - 18;
        const slot = width / bars.length;
        const largest = Math.max(0, ...bars.map((bar) => bar.value));
        svg.setAttribute('viewBox', `0 0 ${width} ${height}`);
        svg.replaceChildren();
        svg.append(svgElement('line', { x1: 0, y1: bottom + 0.5, x2: width, y2: bottom + 0.5, class: 'axis' }));
        const peak = svgElement('text', { x: 0, y: 10, class: 'peak' });
        peak.textContent = formatBytes(largest);
        svg.append(peak);
        bars.forEach((bar, index) => {
            const barHeight = largest > 0 ? (bar.value / largest) * (bottom - top) : 0;
            const rect = svgElement('rect', {
                x: (index * slot + slot * 0.15).toFixed(2),
                y: (bottom - barHeight).toFixed(2),
                width: (slot * 0.7).toFixed(2),
                height: barHeight.toFixed(2),
                class: 'bar',
            });
            const title = svgElement('title', {});
            title.textContent = `${bar.title}: ${formatBytes(bar.value)}`;
            rect.append(title);
            svg.append(rect);
            if (bar.label) {
                const label = svgElement('text', {
                    x: ((index + 0.5) * slot).toFixed(2), y: height - 4, class: 'label',
                });
                label.textContent = bar.label;
                svg.append(label);
            }
        });
    }

    function sumsByKey(groups, keyOf) {
        const sums = new Map();
        for (const group of groups)
            sums.set(keyOf(group.key), (sums.get(keyOf(group.key)) || 0) + bytesOf(group));
        return sums;
    }

    function drawDays(answer) {
        const svg = byId('chart-days');
        if (!answer.ok) {
            svg.replaceChildren();
            return;
        }
        const sums = sumsByKey(answer.body.groups, (key) => key);
        const first = answer.body.from.slice(0, 10);
        const bars = [];
        for (let i = 0; i < 30; i += 1) {
            const day = addDays(first, i);
            bars.push({
                value: sums.get(day) || 0,
                title: formatDay(day),
                label: i % 7 === 2 ? formatDay(day, { day: 'numeric', month: 'numeric' }) : '',
            });
        }
        drawChart(svg, bars);
    }

    function drawMonths(answer) {
        const svg = byId('chart-months');
        if (!answer.ok) {
            svg.replaceChildren();
            return;
        }
        const sums = sumsByKey(answer.body.groups, (key) => key.slice(0, 7));
        // The period ends (exclusive) at the midnight after today.
        const today = addDays(answer.body.to.slice(0, 10), -1);
        const [year, month] = today.split('-').map(Number);
        const bars = [];
        for (let i = 11; i >= 0; i -= 1) {
            const date = new Date(Date.UTC(year, month - 1 - i, 1));
            const key = dateToDay(date).slice(0, 7);
            bars.push({
                value: sums.get(key) || 0,
                title: formatDay(`${key}-01`, { month: 'long', year: 'numeric' }),
                label: formatDay(`${key}-01`, { month: 'narrow' }),
            });
        }
        drawChart(svg, bars);
    }

    async function loadUsage() {
        try {
            const [hosts, days, year] = await Promise.all([
                getJson('/api/usage?by=host'),
                getJson('/api/usage?days=30&by=day'),
                getJson('/api/usage?days=366&by=day'),
            ]);
            if (!hosts || !days || !year)
                return;
            renderDevices(hosts);
            drawDays(days);
            drawMonths(year);
        } catch {
            // Unreachable gateway: the next refresh tries again.
        }
    }

    // ---- the event stream ----

    function measured(changed, timeMs) {
        if (changed && typeof timeMs === 'number')
            window.kestroLatencies.push(Date.now() - timeMs);
    }

    function openEvents() {
        let lost = false;
        events = new EventSource('/api/events');
        events.addEventListener('open', () => showAlert(''));
        events.addEventListener('state', (event) => {
            const state = JSON.parse(event.data);
            if (lost) {
                settleOperations(state);
                lost = false;
            }
            measured(renderState(state), state.time_ms);
        });
        events.addEventListener('progress', (event) => {
            const step = JSON.parse(event.data);
            measured(onProgress(step), step.time_ms);
        });
        events.addEventListener('limit', (event) => {
            const limit = JSON.parse(event.data);
            showAlert(text('limit_reached', { entry: limit.entry, percent: formatNumber(limit.percent, 1) }));
        });
        events.addEventListener('idle', (event) => {
            const idle = JSON.parse(event.data);
            showAlert(text('idle', { minutes: idle.minutes, seconds: idle.countdown_seconds }));
        });
        events.addEventListener('error', async () => {
            lost = true;
            if (stopped)
                return;
            showAlert(text('connection_lost'));
            if (events.readyState !== EventSource.CLOSED)
                return;  // the browser tries again by itself
            // Refused outright: find out whether pairing is missing, else try again later.
            try {
                await request('/api/state');
            } catch {
                // unreachable: try again below
            }
            if (!stopped)
                setTimeout(openEvents, eventsRetryMs);
        });
    }

    // ---- start ----

    // A pairing link (#token=...) is handed to the gateway once and then removed from the URL.
    async function pairFromLink() {
        const match = /^#token=(.+)$/.exec(location.hash);
        if (!match)
            return;
        try {
            await post('/api/pair', { token: decodeURIComponent(match[1]) });
        } catch {
            showAlert(text('no_answer'));
        }
        history.replaceState(null, '', location.pathname + location.search);
    }

    async function start() {
        for (const labelled of document.querySelectorAll('[data-text]'))
            labelled.textContent = text(labelled.dataset.text);
        byId('disconnect').addEventListener('click', disconnect);
        // A pairing link opened in this very tab only changes the fragment: start over with it.
        window.addEventListener('hashchange', () => {
            if (location.hash.startsWith('#token='))
                location.reload();
        });
        setInterval(renderOnline, 1000);
        await pairFromLink();
        if (stopped)
            return;
        openEvents();
        loadUsage();
        usageTimer = setInterval(loadUsage, usageRefreshMs);
    }

    start();
})();
