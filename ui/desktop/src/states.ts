// Nigeria's 36 states and the Federal Capital Territory, as a centre's or a
// school's location is chosen.
export const STATES: readonly string[] = [
  "Abia",
  "Adamawa",
  "Akwa Ibom",
  "Anambra",
  "Bauchi",
  "Bayelsa",
  "Benue",
  "Borno",
  "Cross River",
  "Delta",
  "Ebonyi",
  "Edo",
  "Ekiti",
  "Enugu",
  "FCT",
  "Gombe",
  "Imo",
  "Jigawa",
  "Kaduna",
  "Kano",
  "Katsina",
  "Kebbi",
  "Kogi",
  "Kwara",
  "Lagos",
  "Nasarawa",
  "Niger",
  "Ogun",
  "Ondo",
  "Osun",
  "Oyo",
  "Plateau",
  "Rivers",
  "Sokoto",
  "Taraba",
  "Yobe",
  "Zamfara",
];

/** A select of the states with `chosen` selected (a value outside the list is kept as its own option). */
export function stateOptions(select: HTMLSelectElement, chosen: string): void {
  const names = STATES.indexOf(chosen) >= 0 || chosen === "" ? STATES : [chosen, ...STATES];
  for (const name of names) {
    const option = document.createElement("option");
    option.value = name;
    option.textContent = name === "FCT" ? "FCT (Abuja)" : name;
    if (name === chosen) option.selected = true;
    select.appendChild(option);
  }
}
