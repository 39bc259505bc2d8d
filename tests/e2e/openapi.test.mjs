// The AI API's OpenAPI document as the real program serves it: valid
// OpenAPI 3.0.3 by an independent validator, listing exactly the operations
// the handler serves (its table, printed by api_v1_operations), each with the
// shared parts every operation carries, and described by the guide itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import SwaggerParser from '@apidevtools/swagger-parser';
import { Program } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const operationsTool =
  process.env.NODEHARBOR_API_V1_OPERATIONS ||
  join(process.env.NODEHARBOR_BUILD_DIR || join(here, '..', '..', 'build'), 'tests', 'api_v1_operations');

const sharedResponses = {
  200: { description: 'JSON result; nodes contain no credentials' },
  400: { description: 'Invalid request or operation failed; JSON error' },
  401: { description: 'Remote credentials required' },
  403: { description: 'Cross-site request rejected' },
  404: { description: 'Not found' },
};

test('the OpenAPI document is valid and matches the handler', async () => {
  const program = await Program.start();
  try {
    const res = await fetch(program.base + '/api/v1/openapi.json');
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
    const doc = await res.json();
    assert.equal(doc.openapi, '3.0.3');

    // The validator dereferences in place: give it a copy.
    await SwaggerParser.validate(structuredClone(doc));
    // It does reject what is not OpenAPI: an operation without responses.
    const broken = structuredClone(doc);
    delete broken.paths['/status'].get.responses;
    await assert.rejects(SwaggerParser.validate(broken));

    const served = JSON.parse(execFileSync(operationsTool, { encoding: 'utf8' }))
      .map((o) => `${o.method} ${o.path}`)
      .sort();
    const documented = Object.entries(doc.paths)
      .flatMap(([path, ops]) => Object.keys(ops).map((method) => `${method} ${path}`))
      .sort();
    assert.deepEqual(documented, served);

    for (const [path, ops] of Object.entries(doc.paths)) {
      for (const [method, op] of Object.entries(ops)) {
        const where = `${method} ${path}`;
        assert.ok(op.summary, where);
        assert.deepEqual(op.security, [{}, { basicAuth: [] }], where);
        if (path.includes('{id}')) {
          assert.deepEqual(op.parameters, [{ name: 'id', in: 'path', required: true, schema: { type: 'string' } }], where);
        } else {
          assert.equal(op.parameters, undefined, where);
        }
        if (method === 'post') {
          const schema = op.requestBody.content['application/json'].schema;
          assert.equal(schema.type, 'object', where);
          assert.equal(op.requestBody.required, (schema.required || []).length > 0, where);
          for (const name of schema.required || []) assert.ok(schema.properties[name], `${where} ${name}`);
        } else {
          assert.equal(op.requestBody, undefined, where);
        }
        if (path === '/nodes/{id}/share') {
          assert.deepEqual(Object.keys(op.responses).sort(), ['200', '400', '401', '403']);
          assert.deepEqual(Object.keys(op.responses['200'].content['application/json'].schema.properties).sort(), [
            'name',
            'protocol',
            'url',
          ]);
        } else {
          assert.deepEqual(op.responses, sharedResponses, where);
        }
      }
    }
    assert.deepEqual(doc.paths['/nodes/{id}/route'].post.requestBody.content['application/json'].schema, {
      type: 'object',
      properties: { route: { type: 'string', enum: ['inherit', 'proxy', 'bypass-cn', 'blacklist'] } },
      required: ['route'],
    });
    assert.deepEqual(doc.components.securitySchemes.basicAuth.scheme, 'basic');
    assert.deepEqual(doc.servers, [{ url: '/api/v1' }]);

    const guide = await fetch(program.base + '/api/v1/guide');
    assert.equal(guide.headers.get('content-type'), 'text/markdown; charset=utf-8');
    assert.equal(await guide.text(), doc.info.description);
  } finally {
    await program.stop();
  }
});
