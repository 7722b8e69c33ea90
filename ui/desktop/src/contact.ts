// Where people get help: the help pages, e-mail and phone line. They open
// outside the window (open_external). A release build sets the real ones
// through VITE_HELP_WEB, VITE_HELP_MAIL and VITE_HELP_PHONE (with
// VITE_HELP_PHONE_TEXT as shown); without them the pages and e-mail point at
// reserved example addresses and no phone line is offered.

import { type Child } from "../../shared/src/dom";
import { externalLink } from "./ui";

const env = (import.meta as unknown as { env: Record<string, string | undefined> }).env;

export const HELP_WEB = env.VITE_HELP_WEB || "https://help.vellix.example/";
export const HELP_MAIL = env.VITE_HELP_MAIL || "mailto:help@vellix.example";
export const HELP_PHONE = env.VITE_HELP_PHONE || "";
export const HELP_PHONE_TEXT = env.VITE_HELP_PHONE_TEXT || HELP_PHONE.replace(/^tel:/, "");

/** The help links, separated by " · ", for a line of text. */
export function helpLinks(): Child[] {
  const links: Child[] = [externalLink("Help pages", HELP_WEB), " · ", externalLink("E-mail us", HELP_MAIL)];
  if (HELP_PHONE) links.push(" · ", externalLink("Call " + HELP_PHONE_TEXT, HELP_PHONE));
  return links;
}
