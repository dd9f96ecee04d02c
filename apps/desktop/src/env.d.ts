declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

interface VcBridge {
  invoke(cmd: string, args: object): Promise<unknown>
  // The calls `fn` makes at once go to the program as one message (the window's bridge; others may lack it).
  together?<T>(fn: () => T): T
}

interface Window {
  vcBridge?: VcBridge
}

declare module 'virtual:libraries' {
  const groups: import('./libraryList').LibraryGroup[]
  export default groups
}
