// The official MCP SDK client against the sample server of the agent kit, over stdio.
// RASTARO_SAMPLE_SERVER names the program (CTest passes it).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { McpError, connectStdio, programFromEnvironment } from './mcp-harness.mjs';

const command = programFromEnvironment('RASTARO_SAMPLE_SERVER');

describe('sample server over stdio', { timeout: 60_000 }, () => {
    let server;
    let folder;

    before(async () => {
        folder = fs.mkdtempSync(path.join(os.tmpdir(), 'rastaro-mcp-client-'));
        // A user language that is not English: the server must still answer in English.
        server = await connectStdio({
            command,
            env: { LANG: 'vi_VN.UTF-8', LANGUAGE: 'vi' },
        });
    });

    after(async () => {
        await server?.close().catch(() => {});
        fs.rmSync(folder, { recursive: true, force: true });
    });

    test('negotiates 2025-06-18 and names itself', () => {
        assert.equal(server.protocolVersion, '2025-06-18');
        assert.deepEqual(server.client.getServerVersion(), {
            name: 'rastaro-sample',
            version: '0.1.0',
        });
        assert.deepEqual(server.client.getServerCapabilities(), {
            tools: { listChanged: false },
        });
        assert.equal(
            server.client.getInstructions(),
            'Sample tools for testing the agent front ends.',
        );
    });

    test('answers ping', async () => {
        assert.deepEqual(await server.client.ping(), {});
    });

    test('lists the tools in order with their annotations', async () => {
        const { tools, nextCursor } = await server.client.listTools();
        assert.equal(nextCursor, undefined);
        assert.deepEqual(
            tools.map((tool) => [tool.name, tool.annotations]),
            [
                [
                    'read_text',
                    {
                        title: 'Read Text',
                        readOnlyHint: true,
                        destructiveHint: false,
                        openWorldHint: false,
                    },
                ],
                [
                    'write_text',
                    {
                        title: 'Write Text',
                        readOnlyHint: false,
                        destructiveHint: true,
                        openWorldHint: false,
                    },
                ],
                [
                    'always_fail',
                    {
                        title: 'Always Fail',
                        readOnlyHint: true,
                        destructiveHint: false,
                        openWorldHint: false,
                    },
                ],
                [
                    'show_process',
                    {
                        title: 'Show Process',
                        readOnlyHint: true,
                        destructiveHint: false,
                        openWorldHint: false,
                    },
                ],
            ],
        );
        const write = tools.find((tool) => tool.name === 'write_text');
        assert.equal(write.title, 'Write Text');
        assert.equal(write.description, 'Writes a text file, replacing it only when asked to.');
        assert.deepEqual(write.inputSchema.required, ['path']);
        assert.deepEqual(write.inputSchema.properties.repeat, {
            type: 'integer',
            description: 'How many times to write it.',
        });
    });

    test('a tool that succeeds returns text and structured content', async () => {
        const file = path.join(folder, 'note.txt');
        const written = await server.client.callTool({
            name: 'write_text',
            arguments: { path: file, text: 'ab/', repeat: '2' },
        });
        assert.deepEqual(written, {
            content: [{ type: 'text', text: `Wrote 6 bytes to ${file}` }],
            isError: false,
            structuredContent: { path: file, bytes: 6 },
        });
        assert.equal(fs.readFileSync(file, 'utf8'), 'ab/ab/');

        const read = await server.client.callTool({ name: 'read_text', arguments: { path: file } });
        assert.equal(read.isError, false);
        assert.deepEqual(read.content, [{ type: 'text', text: 'ab/ab/' }]);
        assert.deepEqual(read.structuredContent, { path: file, bytes: 6, lines: 0 });
    });

    test('a tool that fails reports it in the result', async () => {
        const failed = await server.client.callTool({ name: 'always_fail', arguments: {} });
        assert.deepEqual(failed, {
            content: [{ type: 'text', text: 'This action always fails.' }],
            isError: true,
        });
        const missing = await server.client.callTool({ name: 'read_text', arguments: {} });
        assert.deepEqual(missing, {
            content: [{ type: 'text', text: "Missing required argument 'path' for 'read_text'." }],
            isError: true,
        });
    });

    test('an unknown tool is a protocol error', async () => {
        await assert.rejects(
            server.client.callTool({ name: 'no_such_tool', arguments: {} }),
            (error) =>
                error instanceof McpError &&
                error.code === -32602 &&
                error.message.includes('Unknown tool: no_such_tool'),
        );
    });

    test('runs in English with the user settings recorded', async () => {
        const shown = await server.client.callTool({ name: 'show_process', arguments: {} });
        const { environment } = shown.structuredContent;
        assert.deepEqual(environment, {
            LC_ALL: 'C.UTF-8',
            LANGUAGE: 'en',
            SORV_USER_LOCALE: 'vi_VN.UTF-8',
            SORV_USER_LANGS: 'vi',
        });
    });

    test('exits with 0 when the client closes its input', async () => {
        const pid = server.pid;
        const exit = await server.close();
        server = undefined;
        assert.deepEqual(exit, { code: 0, signal: null }, `server ${pid}`);
    });
});

test('the server writes nothing on standard error over a whole session', { timeout: 60_000 }, async () => {
    const session = await connectStdio({ command });
    await session.client.listTools();
    await session.client.callTool({ name: 'always_fail', arguments: {} });
    const exit = await session.close();
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(session.stderr(), '');
});
