declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

interface VcBridge {
  invoke(cmd: string, args: object): Promise<unknown>
}

interface Window {
  vcBridge?: VcBridge
}

declare module 'virtual:libraries' {
  const groups: import('./libraryList').LibraryGroup[]
  export default groups
}
