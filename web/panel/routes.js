// The names of the routing modes, shared by the top bar and the node rows.

export const ROUTE_LABELS = { 'bypass-cn': '绕过大陆', blacklist: '黑名单', proxy: '全局' };

// A node's own route: "inherit" follows the global mode.
export const NODE_ROUTES = ['inherit', 'blacklist', 'proxy', 'bypass-cn'];

export const routeLabel = (r) => ROUTE_LABELS[r] || '绕过大陆';
