// Keys the browser keeps for itself, sent as "key" events: each combination
// pressed in order and let go of in the reverse order.

export const KEY_COMBOS = [
  { id: 'ctrl-alt-del', label: 'Ctrl+Alt+Del', codes: ['ControlLeft', 'AltLeft', 'Delete'] },
  { id: 'alt-tab', label: 'Alt+Tab', codes: ['AltLeft', 'Tab'] },
  { id: 'super', label: 'Super', codes: ['MetaLeft'] },
  { id: 'print', label: 'Print', codes: ['PrintScreen'] },
  { id: 'ctrl-esc', label: 'Ctrl+Esc', codes: ['ControlLeft', 'Escape'] },
  { id: 'ctrl-w', label: 'Ctrl+W', codes: ['ControlLeft', 'KeyW'] },
  ...Array.from({ length: 12 }, (_, i) => ({ id: `f${i + 1}`, label: `F${i + 1}`, codes: [`F${i + 1}`] })),
];

export function comboEvents(codes) {
  return [...codes.map((code) => ({ t: 'key', code, down: true })), ...[...codes].reverse().map((code) => ({ t: 'key', code, down: false }))];
}
