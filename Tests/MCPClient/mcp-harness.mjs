// Starts an MCP server program over stdio with the official SDK client and hands back what the
// tests need: the connected client, the protocol version the SDK agreed on, the server's
// standard error, and its exit once the client has closed its input.

let sdk;
try {
    sdk = {
        ...(await import('@modelcontextprotocol/sdk/client/index.js')),
        ...(await import('@modelcontextprotocol/sdk/client/stdio.js')),
        ...(await import('@modelcontextprotocol/sdk/types.js')),
    };
} catch (error) {
    throw new Error(
        'The MCP SDK is not installed: run "npm ci --no-audit --no-fund" in Tests/MCPClient ' +
            `(scripts/test does this). ${error.message}`,
    );
}

export const { Client, StdioClientTransport, McpError, getDefaultEnvironment } = sdk;

// Sanitizer settings of a test run must reach the server, which the SDK's default environment
// would drop.
const passedOn = ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TMPDIR'];

/// The path of a program named by an environment variable, or a clear failure.
export function programFromEnvironment(name) {
    const path = process.env[name];
    if (!path) {
        throw new Error(`${name} must name the server program to test`);
    }
    return path;
}

/// Starts `command args` (by default `mcp`) and connects the SDK client to it.
/// Returns { client, protocolVersion, stderr(), pid, close() }; close() resolves to the
/// server's { code, signal } after the client has closed the server's input.
export async function connectStdio({ command, args = ['mcp'], env = {}, cwd } = {}) {
    const environment = { ...getDefaultEnvironment() };
    for (const name of passedOn) {
        if (process.env[name] !== undefined) {
            environment[name] = process.env[name];
        }
    }
    Object.assign(environment, env);

    const transport = new StdioClientTransport({
        command,
        args,
        env: environment,
        cwd,
        stderr: 'pipe',
    });
    let stderrText = '';
    transport.stderr.on('data', (chunk) => {
        stderrText += chunk.toString('utf8');
    });

    // The SDK reports the agreed version to transports that want it; stdio has no use for it,
    // so this is the one place the version the client accepted can be seen.
    let protocolVersion;
    transport.setProtocolVersion = (version) => {
        protocolVersion = version;
    };

    // The transport keeps its child process to itself; its exit status is what the tests
    // check, so listen for it as soon as the process exists.
    const start = transport.start.bind(transport);
    let exited;
    transport.start = async () => {
        await start();
        const child = transport._process;
        exited = new Promise((resolve) => {
            if (child.exitCode !== null || child.signalCode !== null) {
                resolve({ code: child.exitCode, signal: child.signalCode });
            } else {
                child.once('exit', (code, signal) => resolve({ code, signal }));
            }
        });
    };

    const client = new Client({ name: 'rastaro-tests', version: '1.0.0' });
    await client.connect(transport);

    return {
        client,
        protocolVersion,
        pid: transport.pid,
        stderr: () => stderrText,
        async close() {
            await client.close();
            return exited;
        },
    };
}
