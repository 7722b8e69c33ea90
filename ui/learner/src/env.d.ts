// Style sheets are bundled by Vite; importing one gives nothing to use.
declare module "*.css";
