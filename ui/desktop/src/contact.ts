// Where people get help: the maker's help pages, e-mail and phone line. They
// open outside the window (open_external).
export const HELP_WEB = "https://vellix.ng/help";
export const HELP_MAIL = "mailto:help@vellix.ng";
export const HELP_PHONE = "tel:+2347000835549";
export const HELP_PHONE_TEXT = "0700 083 5549";
