// A file imported with "?url" gives the address Vite serves it from.
declare module "*?url" {
  const url: string;
  export default url;
}
