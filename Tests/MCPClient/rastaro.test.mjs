// The installed `rastaro mcp` driven by the official MCP TypeScript SDK client, the way an AI
// assistant uses it: handshake, the seven tools, real conversions, and background jobs.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { connectStdio, programFromEnvironment } from './mcp-harness.mjs';

const rastaro = programFromEnvironment('RASTARO');

const toolNames = [
    'convert_images',
    'remove_location',
    'list_images',
    'image_info',
    'job_status',
    'cancel_job',
    'savings_stats',
];

let scratch;
let server;

function folder(name) {
    const dir = path.join(scratch, name);
    fs.mkdirSync(dir, { recursive: true });
    return dir;
}

function makeJpeg(file, width, height, seed) {
    execFileSync('convert', ['-seed', String(seed), '-size', `${width}x${height}`,
        'plasma:fractal', '-quality', '92', file]);
}

function copies(source, dir, count) {
    for (let i = 0; i < count; i++) {
        fs.copyFileSync(source, path.join(dir, `img${String(i).padStart(3, '0')}.jpg`));
    }
}

function hasGPS(file) {
    return execFileSync('exiftool', ['-s3', '-GPSLatitude', file]).toString().trim() !== '';
}

async function call(name, args = {}) {
    const reply = await server.client.callTool({ name, arguments: args });
    assert.equal(reply.isError, false, reply.content?.[0]?.text);
    assert.equal(reply.content.length, 1);
    assert.equal(reply.content[0].type, 'text');
    return { text: reply.content[0].text, data: reply.structuredContent };
}

async function pollJob(jobId, isFinished, limitMs = 180000) {
    const deadline = Date.now() + limitMs;
    for (;;) {
        const status = await call('job_status', { job_id: jobId });
        if (isFinished(status.data.state)) {
            return status;
        }
        assert.ok(Date.now() < deadline, `job ${jobId} still ${status.data.state}`);
        await new Promise((resolve) => setTimeout(resolve, 250));
    }
}

before(async () => {
    scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'rastaro-sdk-')));
    fs.mkdirSync(path.join(scratch, 'home'));
    server = await connectStdio({
        command: rastaro,
        env: {
            RASTARO_STATS_DIR: path.join(scratch, 'stats'),
            HOME: path.join(scratch, 'home'),
        },
    });
});

after(async () => {
    if (server) {
        const exit = await server.close();
        assert.deepEqual(exit, { code: 0, signal: null }, server.stderr());
    }
    fs.rmSync(scratch, { recursive: true, force: true });
});

test('negotiates 2025-06-18 and names itself', () => {
    assert.equal(server.protocolVersion, '2025-06-18');
    assert.deepEqual(server.client.getServerVersion(), { name: 'rastaro', version: '1.0.0' });
    assert.deepEqual(server.client.getServerCapabilities(), { tools: { listChanged: false } });
    assert.match(server.client.getInstructions(), /^Rastaro converts, resizes and compresses/);
});

test('lists the seven tools with their schemas and annotations', async () => {
    const { tools } = await server.client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), toolNames);
    for (const tool of tools) {
        assert.equal(typeof tool.description, 'string');
        assert.deepEqual(Object.keys(tool.annotations).sort(),
            ['destructiveHint', 'openWorldHint', 'readOnlyHint', 'title']);
        assert.equal(tool.annotations.title, tool.title);
        assert.equal(tool.annotations.openWorldHint, false);
        assert.equal(tool.annotations.destructiveHint, tool.name === 'remove_location', tool.name);
        assert.equal(tool.annotations.readOnlyHint,
            !['convert_images', 'remove_location', 'cancel_job'].includes(tool.name), tool.name);
        assert.equal(tool.inputSchema.type, 'object');
    }
    const byName = Object.fromEntries(tools.map((tool) => [tool.name, tool]));
    assert.equal(byName.convert_images.title, 'Convert Images');
    assert.deepEqual(byName.convert_images.inputSchema.required, ['paths']);
    assert.deepEqual(byName.convert_images.inputSchema.properties.format.enum,
        ['jpg', 'png', 'heic', 'tiff']);
    assert.deepEqual(byName.convert_images.inputSchema.properties.paths.items, { type: 'string' });
    assert.equal(byName.convert_images.inputSchema.properties.max_size_px.type, 'integer');
    assert.deepEqual(byName.list_images.inputSchema.required, ['folder']);
    assert.deepEqual(byName.job_status.inputSchema.required, ['job_id']);
    assert.deepEqual(byName.savings_stats.inputSchema, { type: 'object', properties: {} });
});

test('lists, describes, converts and cleans a small folder', async () => {
    const photos = folder('photos');
    for (const [index, name] of ['a.jpg', 'b.jpg', 'c.jpg'].entries()) {
        makeJpeg(path.join(photos, name), 320, 240, index + 1);
    }
    execFileSync('exiftool', ['-q', '-overwrite_original', '-GPSLatitude=48.85',
        '-GPSLatitudeRef=N', '-GPSLongitude=2.29', '-GPSLongitudeRef=E', path.join(photos, 'a.jpg')]);

    const listed = await call('list_images', { folder: photos });
    assert.equal(listed.data.count, 3);
    for (const name of ['a.jpg', 'b.jpg', 'c.jpg']) {
        assert.ok(listed.text.includes(name), listed.text);
    }

    const info = await call('image_info', { paths: [photos] });
    assert.equal(info.data.count, 3);
    assert.equal(info.data.with_location, 1);

    const converted = await call('convert_images', { paths: [photos], max_size_px: 64 });
    const out = path.join(photos, 'Converted');
    assert.deepEqual(fs.readdirSync(out).sort(), ['a.jpg', 'b.jpg', 'c.jpg']);
    assert.equal(converted.data.converted, 3);
    assert.equal(converted.data.total, 3);
    assert.deepEqual(converted.data.output_folders, [out]);
    assert.deepEqual([...converted.data.outputs].sort(),
        ['a.jpg', 'b.jpg', 'c.jpg'].map((name) => path.join(out, name)));
    assert.ok(converted.text.startsWith(
        `Converted ${converted.data.converted} of ${converted.data.total} image(s). `),
    converted.text);
    assert.ok(converted.text.endsWith(` Saved to: ${converted.data.output_folders.join(', ')}`),
        converted.text);
    assert.equal(hasGPS(path.join(out, 'a.jpg')), false);

    const removed = await call('remove_location', { paths: [path.join(photos, 'a.jpg')] });
    assert.ok(removed.text.startsWith('Removed location from 1 of 1 image(s) (1 had a location).'),
        removed.text);
    assert.equal(removed.data.outputs.length, 1);
    assert.equal(hasGPS(removed.data.outputs[0]), false);
    assert.equal(hasGPS(path.join(photos, 'a.jpg')), true, 'the original was changed');

    const saved = await call('savings_stats');
    assert.equal(saved.data.files, 3);
});

test('a batch of 151 images runs as a background job until done', async () => {
    const batch = folder('batch');
    const seed = path.join(scratch, 'tiny.jpg');
    makeJpeg(seed, 48, 32, 5);
    copies(seed, batch, 151);

    const started = await call('convert_images', { paths: [batch] });
    assert.equal(started.data.images, 151);
    assert.equal(started.data.state, 'queued');
    assert.match(started.data.job_id, /^j[0-9a-f]{8}$/);
    assert.ok(started.text.startsWith(
        `Started background job ${started.data.job_id} for 151 images.`), started.text);

    const finished = await pollJob(started.data.job_id, (state) => state !== 'queued' &&
        state !== 'running');
    assert.equal(finished.data.state, 'done', finished.text);
    assert.equal(finished.data.done, 151);
    assert.equal(finished.data.converted, 151);
    assert.equal(fs.readdirSync(path.join(batch, 'Converted')).length, 151);
});

test('cancel_job stops a second background job', async () => {
    const batch = folder('second');
    const seed = path.join(scratch, 'larger.jpg');
    makeJpeg(seed, 1600, 1200, 9);
    copies(seed, batch, 151);

    const started = await call('convert_images', { paths: [batch], format: 'png' });
    const jobId = started.data.job_id;
    const cancelled = await call('cancel_job', { job_id: jobId });
    assert.equal(cancelled.data.job_id, jobId);

    const finished = await pollJob(jobId, (state) => state === 'cancelled' || state === 'done' ||
        state === 'failed');
    assert.equal(finished.data.state, 'cancelled', finished.text);
    assert.ok(finished.data.done < 151, finished.text);
    const latest = await call('job_status', { job_id: 'latest' });
    assert.equal(latest.data.job_id, jobId);
});
